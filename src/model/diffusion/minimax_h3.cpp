/*
 * Runs the MiniMax-H3 joint video and audio diffusion transformer on ggml. The network's sizes are
 * read from the weight catalog, checked, and used to build the blocks. For each call the runner
 * checks the inputs, splits the packed latent into video and audio, derives the modulation times,
 * and lays text, references, keyframes, noisy audio and noisy video out as one token sequence.
 * That layout is shared state: its sequences decide how forward joins the tokens, its positions
 * feed the rotary table, and its ranges pick modulation vectors, so all three must describe the
 * same tokens in the same order. Layout and graph code index without bounds checks of their own
 * and rely on check_inputs having passed first.
 */
#include "model/diffusion/minimax_h3.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "core/tensor/timestep_embedding.h"
#include "ggml-tavrin-cpu-rope.h"
#include "model/common/graph_prelude.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"

namespace tavrin::minimax_h3 {

namespace {

using namespace tavrin::diffusion_inputs;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::modulate;
using tavrin::graph_prelude::n;

// Bounds far above any real model or request, so that no product of them overflows.
constexpr int64_t kMaxWidth = int64_t(1) << 20;
// Upper bound for one latent extent, and also for the number of audio frames in a call.
constexpr int64_t kMaxExtent = int64_t(1) << 16;
// Upper bound for the context's tokens alone and again for the whole joint sequence.
constexpr int64_t kMaxTokens = int64_t(1) << 22;
// The MLP and attention inputs are scaled down by this (and the results back up) so that products
// with half-precision weights stay in range.
constexpr float kActivationScale = 1.0f / 128.0f;
// Time steps by frame number modulo 5, in units of kFrameRescale. Five frames advance (1 + 4 + 4 +
// 4 + 4) * 5/3 = 28.33. Both lay_frames and frame_span read this table, so the end-keyframe time
// stays in step with the noisy video.
constexpr double kFrameStep[5] = {1, 4, 4, 4, 4};
constexpr double kFrameRescale = 5.0 / 3.0;

// The pointer refers into the catalog itself, so it holds only while that map and the entry exist;
// null means the name is absent.
const TensorStorage* find(const TensorStorageMap& catalog, const std::string& name) {
    auto it = catalog.find(name);
    return it == catalog.end() ? nullptr : &it->second;
}

// The block numbers right after `scope` + `group` in the catalog's names; "" or why they cannot
// be used (a gap). Indices at or above the bound are ignored with a warning.
std::string count_blocks(const TensorStorageMap& catalog, const std::string& scope, const std::string& group,
                         int64_t& count) {
    // A set, because several weights of one block repeat its number and must count once.
    std::set<int> seen;
    const std::string head = scope + group;
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        // The name has to start with scope + group, so counting "blocks." does not pick up
        // "token_refiner.blocks.".
        if (name.rfind(head, 0) != 0) {
            continue;
        }
        const tavrin::WeightBlockIndex b = tavrin::read_weight_block_index(name.substr(scope.size()), group);
        if (!b.found) {
            continue;
        }
        if (!b.error.empty()) {
            LOG_WARN("minimax_h3: %s; the weight is ignored", b.error.c_str());
            continue;
        }
        seen.insert(b.index);
    }
    // The count comes from the highest index, not from the number of blocks seen, and is set even
    // when an error is returned. Indices 0, 1 and 3 give a count of 4 with 3 seen; the walk below
    // then stops at 2 and reports block 2 missing below 3.
    count = seen.empty() ? 0 : *seen.rbegin() + 1;
    if ((int64_t)seen.size() != count) {
        int missing = 0;
        while (seen.count(missing) != 0) {
            ++missing;
        }
        return "the blocks under " + head + " are numbered with a gap: block " + n(missing) + " is missing below " +
               n(count - 1);
    }
    return "";
}

// Names of diffusers' MiniMaxH3Transformer3DModel the original layout has no place for.
bool diffusers_only(const std::string& local) {
    static const char* const heads[] = {"proj_in.",  "audio_proj_in.", "context_embedder.", "time_embedder.linear_",
                                        "norm_out.", "proj_out.",      "audio_proj_out."};
    // Top-level module names must match at the very start, so "proj_in." does not match inside
    // "audio_proj_in.". The names inside blocks, tested after the loop, may stand anywhere because
    // a block number precedes them.
    for (const char* h : heads) {
        if (local.rfind(h, 0) == 0) {
            return true;
        }
    }
    return tavrin::contains(local, ".attn.norm_q.") || tavrin::contains(local, ".attn.norm_k.") ||
           tavrin::contains(local, ".attn.to_out.") || tavrin::contains(local, ".ff.net.");
}

// Tokens [start, end) of x [W, L, ...] as a view.
ggml_tensor* tokens(ggml_context* c, ggml_tensor* x, int64_t start, int64_t end) {
    // No data is copied. The result has two dimensions whatever x had, so callers that need the
    // batch dimension reshape afterwards.
    return ggml_view_2d(c, x, x->ne[0], end - start, x->nb[1], (size_t)start * x->nb[1]);
}

// Vector k of width `dim` in column `row` of mod [n_vectors x dim, columns].
ggml_tensor* mod_vector(ggml_context* c, ggml_tensor* mod, int64_t row, int64_t k, int64_t dim) {
    // The offset is `row` whole columns plus k vectors. With dim 8, row 4 and k 2 the view starts
    // at element 16 of column 4 and is 8 long, shaped [dim, 1] so that it broadcasts over the
    // tokens of a range.
    return ggml_view_2d(c, mod, dim, 1, mod->nb[1], (size_t)row * mod->nb[1] + (size_t)(k * dim) * mod->nb[0]);
}

// The per-head RMS norm of q or k, whose weight the CPU head-norm and rotation kernel reads.
class HeadNorm : public RMSNorm {
public:
    using RMSNorm::RMSNorm;
    ggml_tensor* weight() { return params["weight"]; }
};

// Appends b behind a along the token dimension. A null `a` starts the chain, and b is then
// returned as it is, without a copy.
ggml_tensor* join(ggml_context* c, ggml_tensor* a, ggml_tensor* b, bool cpu_gemm) {
    return a == nullptr ? b : ggml_ext_concat(c, a, b, 1, cpu_gemm);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

MiniMaxH3Config probe_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    // Each size is taken from the shape of one weight. A weight that is absent, or not
    // two-dimensional where that is required, leaves the field at its default, and check_config
    // judges the result later.
    MiniMaxH3Config c;
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    auto at = [&](const std::string& local) { return find(catalog, scope + local); };
    std::string problem;
    // ggml keeps a linear weight as [inputs, outputs], so ne[1] is the model width. The input is
    // one patch of 1 x 2 x 2 latent cells, hence the division by 4: a weight with 192 inputs means
    // 48 channels.
    if (const TensorStorage* t = at("video_patch_proj.weight"); t != nullptr && t->n_dims == 2) {
        c.hidden = t->ne[1];
        c.video_in_channels = t->ne[0] / 4;
    }
    if (const TensorStorage* t = at("audio_patch_proj.weight"); t != nullptr && t->n_dims == 2) {
        c.audio_in_channels = t->ne[0];
    }
    // The first problem found is kept. After a gap in the main blocks the refiner is still
    // scanned, for its warnings about unusable indices, but its count goes to a throwaway variable
    // and refiner_layers is left alone.
    problem = count_blocks(catalog, scope, "blocks.", c.layers);
    if (problem.empty()) {
        problem = count_blocks(catalog, scope, "token_refiner.blocks.", c.refiner_layers);
    } else {
        int64_t ignored = 0;
        count_blocks(catalog, scope, "token_refiner.blocks.", ignored);
    }
    // The norm weight holds one value per head channel. This must be read before the projection
    // below, whose head count is derived from head_dim.
    if (const TensorStorage* t = at("blocks.0.attn.q_norm.weight"); t != nullptr) {
        c.head_dim = t->ne[0];
    }
    if (const TensorStorage* t = at("blocks.0.attn.qkv_proj.weight"); t != nullptr && t->n_dims == 2) {
        // Stacked q, k, v, or q with k and v as the pieces ".1" and ".2" (a diffusers folder).
        const TensorStorage* k = at("blocks.0.attn.qkv_proj.weight.1");
        const TensorStorage* v = at("blocks.0.attn.qkv_proj.weight.2");
        // Stacked weights hold 3 * heads * head_dim rows. With 18432 rows and a head_dim of 128
        // that is 18432 / 384 = 48 heads. When k and v are separate pieces the first weight has
        // only 6144 rows, and multiplying by 3 leads to the same 48.
        int64_t rows = t->ne[1];
        if (k != nullptr || v != nullptr) {
            // One piece without the other, or pieces of different row counts, cannot be stacked
            // into a single projection. An earlier problem is not overwritten here.
            if (problem.empty() && (k == nullptr || v == nullptr || k->n_dims != 2 || v->n_dims != 2 ||
                                    k->ne[1] != t->ne[1] || v->ne[1] != t->ne[1])) {
                problem = "the query, key and value projections of block 0 (" + scope +
                          "blocks.0.attn.qkv_proj.weight and its pieces .1 and .2) are not three of one width";
            }
            rows *= 3;
        }
        // An unknown head_dim yields 0 heads instead of a division by zero; check_config then
        // refuses the 0.
        c.heads = c.head_dim > 0 ? rows / (3 * c.head_dim) : 0;
    }
    if (const TensorStorage* t = at("blocks.0.mlp.fc1.weight"); t != nullptr && t->n_dims == 2) {
        // fc1 produces the gate half and the value half together, so its output is twice the
        // feed-forward width.
        c.ffn = t->ne[1] / 2;
    }
    if (const TensorStorage* t = at("condition_proj.weight"); t != nullptr && t->n_dims == 2) {
        c.text_dim = t->ne[0];
    }
    // The presence of this table decides how times are embedded: with it, rows are interpolated;
    // without it, a small network is run on a sinusoidal embedding and its widths are read here
    // instead.
    if (const TensorStorage* t = at("adaln_t_table"); t != nullptr) {
        c.time_embed_dim = t->ne[0];
        // A one-dimensional table counts as a single row, which check_config refuses because
        // interpolation takes two.
        c.adaln_curve = t->n_dims >= 2 ? t->ne[1] : 1;
    } else {
        c.adaln_curve = 0;
        if (const TensorStorage* t = at("time_embedder.proj_in.weight"); t != nullptr && t->n_dims == 2) {
            c.time_in_dim = t->ne[0];
            c.time_hidden_dim = t->ne[1];
        }
        if (const TensorStorage* t = at("time_embedder.proj_out.weight"); t != nullptr && t->n_dims == 2) {
            c.time_embed_dim = t->ne[1];
        }
    }
    if (const TensorStorage* t = at("rope.inv_freq"); t != nullptr) {
        // The length of the stored vector sets the frequency count per axis; the rotary width of a
        // head is six times that.
        c.rope_freqs = t->ne[0];
    } else {
        c.stored_rope = false;  // a diffusers folder: the published frequencies
    }
    // Names of diffusers' layout the conversion did not reach (files read under another version).
    std::vector<std::string> foreign;
    // Searches the whole catalog under the prefix, since a single unconverted name shows that the
    // layout is not the one the network expects.
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (name.rfind(scope, 0) == 0 && diffusers_only(name.substr(scope.size()))) {
            foreign.push_back(name);
        }
    }
    if (!foreign.empty()) {
        std::string list;
        // At most eight names are spelled out, while the message still gives the full number.
        for (size_t i = 0; i < foreign.size() && i < 8; ++i) {
            list += (i ? ", " : "") + foreign[i];
        }
        if (foreign.size() > 8) {
            list += ", ...";
        }
        // This replaces any problem found earlier: missing or odd blocks are to be expected when
        // the names belong to another layout, and this message names the cause.
        problem = "the files hold " + n((int64_t)foreign.size()) + " weights " + list +
                  " named in diffusers' MiniMaxH3Transformer3DModel layout that were not converted to the "
                  "network's names (video_patch_proj, blocks.N.attn.qkv_proj, final_layer.video_out)";
    }
    LOG_VERBOSE("minimax_h3: layers=%lld, hidden=%lld, heads=%lld, head_dim=%lld, ffn=%lld, adaln_curve=%lld",
                (long long)c.layers, (long long)c.hidden, (long long)c.heads, (long long)c.head_dim, (long long)c.ffn,
                (long long)c.adaln_curve);
    // The config is returned even when there is a problem, so a caller has to look at the error
    // before using it. Passing null discards the message.
    if (error != nullptr) {
        *error = problem;
    }
    return c;
}

// Frequency j is theta^(-j / freqs). With 4 frequencies and a theta of 10000 the result is 1, 0.1,
// 0.01, 0.001. A count of zero gives an empty list.
std::vector<float> rope_frequencies(int64_t freqs, float theta) {
    std::vector<float> f;
    for (int64_t j = 0; j < freqs; ++j) {
        // The power is computed in double and narrowed once at the end, which keeps the rounding
        // error to the last float digit.
        f.push_back((float)(1.0 / std::pow((double)theta, (double)(2 * j) / (double)(2 * freqs))));
    }
    return f;
}

// Takes the rotary frequency count and base from the folder's settings. Returns "" when nothing is
// wrong, including when a key is absent and the default stands. A refused rope_theta can leave
// rope_freqs already changed, so a config must not be used after an error.
std::string apply_folder_settings(const std::map<std::string, std::string>& metadata, const std::string& prefix,
                                  MiniMaxH3Config& config) {
    // Frequencies stored in the files win, and the settings are then not even read.
    if (config.stored_rope) {
        return "";
    }
    const std::string scope = (prefix.empty() ? "" : prefix + ".") + "config.json:";
    // Returns whether the key exists, not whether it parses. Text that is not wholly a number,
    // such as "16x" or an empty value, comes out as NAN, so the range checks below refuse it
    // instead of quietly keeping the default.
    auto number = [&](const char* key, double& out) {
        auto it = metadata.find(scope + key);
        if (it == metadata.end()) {
            return false;
        }
        char* end = nullptr;
        out = std::strtod(it->second.c_str(), &end);
        if (end == it->second.c_str() || *end != '\0') {
            out = NAN;
        }
        return true;
    };
    double freqs = 0.0, theta = 0.0;
    if (number("rope_freq_dim", freqs)) {
        // The finite test comes first because strtod also accepts "inf" and "nan". The range makes
        // the cast to an integer exact.
        if (!std::isfinite(freqs) || freqs != std::floor(freqs) || freqs < 1.0 || freqs > 4096.0) {
            return "the folder's config.json gives a rope_freq_dim of " + metadata.at(scope + "rope_freq_dim") +
                   "; the network takes a whole count of 1 .. 4096";
        }
        config.rope_freqs = (int64_t)freqs;
    }
    if (number("rope_theta", theta)) {
        // The upper limit lies within the range of float, so the narrowing below cannot turn a
        // finite base into infinity.
        if (!std::isfinite(theta) || !(theta > 1.0) || theta > 1e30) {
            return "the folder's config.json gives a rope_theta of " + metadata.at(scope + "rope_theta") +
                   "; the network takes a finite base above 1";
        }
        config.rope_theta = (float)theta;
    }
    return "";
}

// Returns "" for a config a network can be built from, otherwise the first reason against it. It
// is handed to build_network, so configs passed in directly go through it as well as probed ones.
std::string check_config(const MiniMaxH3Config& c) {
    const std::pair<const char*, int64_t> widths[] = {{"hidden", c.hidden},
                                                      {"heads", c.heads},
                                                      {"head_dim", c.head_dim},
                                                      {"ffn", c.ffn},
                                                      {"video_in_channels", c.video_in_channels},
                                                      {"audio_in_channels", c.audio_in_channels},
                                                      {"text_dim", c.text_dim},
                                                      {"time_in_dim", c.time_in_dim},
                                                      {"time_hidden_dim", c.time_hidden_dim},
                                                      {"time_embed_dim", c.time_embed_dim},
                                                      {"rope_freqs", c.rope_freqs}};
    // A 0 left by a failed derivation, such as heads without a head_dim, is caught here. The time
    // embedder widths are tested for table models too, although probe_config does not read them in
    // that case.
    for (const auto& [what, v] : widths) {
        if (v < 1 || v > kMaxWidth) {
            return std::string("the ") + what + " of " + n(v) + " cannot make a network";
        }
    }
    // Zero blocks are accepted; the loops that build and run them then do nothing.
    if (c.layers < 0 || c.layers > tavrin::kMaxWeightBlockIndex || c.refiner_layers < 0 ||
        c.refiner_layers > tavrin::kMaxWeightBlockIndex) {
        return "block counts of " + n(c.layers) + " and " + n(c.refiner_layers) + " cannot make a network";
    }
    // The patch shape is built into other code: probe_config divides by 4, grid_positions halves
    // the extents and check_inputs demands even sides. Other values would break the match between
    // tokens and positions.
    if (c.patch_size != std::array<int32_t, 3>{1, 2, 2}) {
        return "patches of " + n(c.patch_size[0]) + ", " + n(c.patch_size[1]) + ", " + n(c.patch_size[2]) +
               " cannot be laid out; the network takes 1, 2, 2";
    }
    // Three axes with a cosine and sine pair per frequency make the factor 6. With 16 frequencies,
    // 96 channels of each head are rotated; a head of 128 leaves 32 that pass unrotated, while a
    // head of 64 is refused.
    if (c.rot_dim() > c.head_dim) {
        const std::string source =
            c.stored_rope ? " frequencies in rope.inv_freq" : " frequencies; the files store no rope.inv_freq";
        return "the rotary width of " + n(c.rot_dim()) + " (6 x " + n(c.rope_freqs) + source +
               ") is wider than the heads of " + n(c.head_dim);
    }
    // Zero means there is no table and is accepted. A single row is refused because table_rows
    // clamps the lower row to curve - 2, which would be -1.
    if (c.adaln_curve == 1 || c.adaln_curve < 0) {
        return "the adaln_t_table of " + n(c.adaln_curve) + " rows gives no two rows to interpolate between";
    }
    if (c.adaln_curve > kMaxWidth) {
        return "the adaln_t_table of " + n(c.adaln_curve) + " rows is too long";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Layout

TimeValues time_values(float first_timestep, float video_shift, float audio_shift) {
    TimeValues t;
    // Timesteps run from 0 to 1000. The lower clamp keeps t_v above zero, because build_graph
    // divides by it.
    t.t_v = std::clamp(first_timestep / 1000.0f, 1e-6f, 1.0f);
    const float s_v = video_shift, s_a = audio_shift;
    // First undoes the video shift to get the unshifted time u, then applies the audio shift to u.
    // For timestep 500 with shifts 12 and 3: t_v = 0.5, u = 0.5 / 6.5 = 0.0769, and t_a = 0.2308 /
    // 1.1538 = 0.2. So video and audio sit at different noise levels in the same step.
    const float u = t.t_v / (s_v + (1.0f - s_v) * t.t_v);
    t.t_a = s_a * u / (1.0f + (s_a - 1.0f) * u);
    // Returns the position of a value in the list, adding it if it is new, so equal times are
    // embedded once. The comparison is exact: values that differ by rounding get separate entries.
    auto index = [&](float v) {
        for (size_t i = 0; i < t.values.size(); ++i) {
            if (t.values[i] == v) {
                return (int)i;
            }
        }
        t.values.push_back(v);
        return (int)t.values.size() - 1;
    };
    // The network is given 1 - t, so larger means cleaner. In the example above the list becomes
    // 0.5, 0.8, 0.999, 1 and the four indices are 0 to 3.
    t.i_v = index(1.0f - t.t_v);
    t.i_a = index(1.0f - t.t_a);
    // Condition videos are held at 0.999 or later and condition audio at 1, whatever the current
    // step. Once 1 - t_v reaches 0.999, the condition and noisy videos share one entry.
    t.i_cv = index(std::max(1.0f - t.t_v, 0.999f));
    t.i_ca = index(std::max(1.0f - t.t_a, 1.0f));
    return t;
}

// One position per two latent cells along an axis, spread evenly around the centre 16 and scaled
// by the geometric mean of the sides, so both axes have the same spacing. For 8 wide and 2 high
// the mean is 4: the width gives -16, 0, 16, 32 and the height gives 8. A length below 2 gives no
// positions.
std::vector<float> grid_positions(int64_t length, int64_t width, int64_t height) {
    std::vector<float> grid;
    if (length < 2) {
        return grid;
    }
    const double d = (double)length / std::sqrt((double)width * (double)height);
    const int64_t count = length / 2;
    const double step = d / (double)count, offset = (1.0 - d) / 2.0;
    for (int64_t i = 0; i < count; ++i) {
        grid.push_back((float)(32.0 * (offset + (double)i * step)));
    }
    return grid;
}

// The time that this many frames cover when laid out from time zero. One frame covers 1.67, five
// cover 28.33 and six cover 30, because the step pattern starts again at the sixth.
double frame_span(int64_t frames) {
    double s = 0.0;
    for (int64_t f = 0; f < frames; ++f) {
        s += kFrameStep[f % 5] * kFrameRescale;
    }
    return s;
}

// Checks the counts, kinds and indices that lay_out uses without testing. It does not look at the
// extents of the videos or audios; check_inputs does that before calling it.
std::string check_layout(const LayoutInputs& in) {
    const int64_t videos = (int64_t)in.condition_videos.size(), audios = (int64_t)in.condition_audios.size();
    // No types at all is allowed and means type 1 for every text token; a partial list is not.
    if (!in.text_types.empty() && (int64_t)in.text_types.size() != in.text_tokens) {
        return n((int64_t)in.text_types.size()) + " text token types were given for " + n(in.text_tokens) +
               " text tokens";
    }
    for (size_t i = 0; i < in.text_types.size(); ++i) {
        if (in.text_types[i] < 0 || in.text_types[i] > 2) {
            return "text token " + n((int64_t)i) + " has the type " + n(in.text_types[i]) +
                   "; types are 0 (video), 1 (text) and 2 (audio)";
        }
    }
    // As with the types, an empty list is allowed; every keyframe then sits at the start.
    if (!in.end_frame_flags.empty() && (int64_t)in.end_frame_flags.size() != videos) {
        return n((int64_t)in.end_frame_flags.size()) + " end-frame flags were given for " + n(videos) +
               " condition videos";
    }
    for (size_t k = 0; k < in.reference_blocks.size(); ++k) {
        const MiniMaxH3ReferenceBlock& b = in.reference_blocks[k];
        const std::string which = "reference " + n((int64_t)k);
        if (b.kind < 0 || b.kind > 3) {
            return which + " is of kind " + n(b.kind) +
                   "; kinds are 0 (image), 1 (video), 2 (audio) and 3 (video with audio)";
        }
        // A negative index means "none" and passes the two upper bound tests. Whether the kind can
        // do without that source is decided just after.
        if (b.video_index >= videos) {
            return which + " names condition video " + n(b.video_index) + " of " + n(videos);
        }
        if (b.audio_index >= audios) {
            return which + " names condition audio " + n(b.audio_index) + " of " + n(audios);
        }
        if ((b.kind == 2 || b.kind == 3) && b.audio_index < 0) {
            return which + " (kind " + n(b.kind) + ") names no condition audio";
        }
        // Kind 2 may still name a condition video: lay_out then takes only the width grid for the
        // audio positions from it.
        if (b.kind != 2 && b.video_index < 0) {
            return which + " (kind " + n(b.kind) + ") names no condition video";
        }
    }
    return "";
}

// Builds the sequence in a fixed order: text, references, keyframes, noisy audio, noisy video. For
// each part it emits positions, a sequence entry naming the source, and a modulation range. Inputs
// must have passed check_layout.
Layout lay_out(const LayoutInputs& in, const TimeValues& times) {
    Layout out;
    // Index of the next token. The number of positions put before each add must equal the count
    // given to it, or the later tokens would be rotated by the wrong positions.
    int64_t p = 0;
    // Three values per token in the order time, height, width. rope_table reads them back as the
    // rows of a [3, tokens] tensor.
    auto put = [&](double t, double h, double w) {
        out.positions.push_back((float)t);
        out.positions.push_back((float)h);
        out.positions.push_back((float)w);
    };
    // `row` is 3 * time index + token type, with types 0 video, 1 text and 2 audio. It selects a
    // column of the modulation that TransformerBlock reshapes to three columns per time.
    auto add = [&](int64_t count, int32_t kind, int32_t source, int64_t row) {
        out.sequences.push_back({p, p + count, kind, source});
        out.ranges.push_back({p, p + count, row});
        p += count;
    };
    // Text: one range per run of equal token types.
    const int64_t L = in.text_tokens;
    for (int64_t l = 0; l < L; ++l) {
        put((double)l, 0, 0);
    }
    // Text is one sequence entry but may span several modulation ranges, so it does not go through
    // add.
    out.sequences.push_back({0, L, 0, -1});
    auto type_of = [&](int64_t l) { return in.text_types.empty() ? 1 : in.text_types[(size_t)l]; };
    // Finds runs of equal type. Types 1, 1, 0, 1 give the ranges [0, 2), [2, 3) and [3, 4); with a
    // time index of 0 their rows are 1, 0 and 1. Text is modulated at the noisy video's time.
    for (int64_t s = 0; s < L;) {
        int64_t e = s + 1;
        while (e < L && type_of(e) == type_of(s)) {
            ++e;
        }
        out.ranges.push_back({s, e, 3 * (int64_t)times.i_v + type_of(s)});
        s = e;
    }
    p = L;
    // The time at which the next part starts, which follows the text's last position. References
    // move it on; keyframes do not.
    double b = (double)L;

    const std::vector<float> noisy_w = grid_positions(in.video[0], in.video[0], in.video[1]);
    const std::vector<float> noisy_h = grid_positions(in.video[1], in.video[0], in.video[1]);
    // Audio has two channels. All frames of the first are laid at the left edge of a width grid,
    // then all frames of the second at the right edge, with the same times and height 0. The order
    // must match audio_tokens in forward.
    auto lay_audio = [&](int64_t frames, double base, const std::vector<float>& w_grid) {
        const double w_first = w_grid.empty() ? 0.0 : w_grid.front(), w_last = w_grid.empty() ? 0.0 : w_grid.back();
        for (int64_t i = 0; i < frames; ++i) {
            put(base + (double)i, 0, w_first);
        }
        for (int64_t i = 0; i < frames; ++i) {
            put(base + (double)i, 0, w_last);
        }
    };
    // Frames of a video from time t on; the time after its last frame.
    auto lay_frames = [&](const std::array<int64_t, 3>& v, double t, bool advance) {
        // Positions run over width fastest, then height, then frame, and pair with the patchified
        // tokens by index. Without `advance` all frames stay at time t.
        const std::vector<float> w_grid = grid_positions(v[0], v[0], v[1]);
        const std::vector<float> h_grid = grid_positions(v[1], v[0], v[1]);
        for (int64_t m = 0; m < v[2]; ++m) {
            for (float h : h_grid) {
                for (float w : w_grid) {
                    put(t, h, w);
                }
            }
            if (advance) {
                // Starting at time 10, the frames lie at 10, 11.67, 18.33 and so on.
                t += kFrameStep[m % 5] * kFrameRescale;
            }
        }
        return std::make_pair(t, v[2] * (int64_t)h_grid.size() * (int64_t)w_grid.size());
    };

    for (const MiniMaxH3ReferenceBlock& block : in.reference_blocks) {
        // Null when a reference has audio alone; the audio then borrows the noisy video's width
        // grid.
        const std::array<int64_t, 3>* ref_video =
            block.video_index >= 0 ? &in.condition_videos[(size_t)block.video_index] : nullptr;
        // Where this reference's audio ends. It stays at the start for kinds without audio, so the
        // maximum taken at the end of the loop has no effect for them.
        double b_a = b;
        if (block.kind == 2 || block.kind == 3) {
            const int64_t frames = in.condition_audios[(size_t)block.audio_index];
            // The audio of a video reference comes before its frames in the sequence, but both
            // start at the same time b.
            lay_audio(
                frames, b,
                ref_video != nullptr ? grid_positions((*ref_video)[0], (*ref_video)[0], (*ref_video)[1]) : noisy_w);
            add(2 * frames, 2, block.audio_index, 3 * (int64_t)times.i_ca + 2);
            b_a = std::max(b, b + (double)frames);
            if (block.kind == 2) {
                b = b_a;
                continue;
            }
        }
        const auto [t_end, count] = lay_frames(*ref_video, b, true);
        add(count, 1, block.video_index, 3 * (int64_t)times.i_cv);
        // An image advances time by 1 whatever its frame steps would give. Otherwise the next part
        // starts after the longer of the two: from b = 20, ten audio frames end at 30 and five
        // video frames at 48.33, so b becomes 48.33.
        b = std::max(b_a, block.kind == 0 ? b + 1.0 : t_end);
    }

    // Condition videos a reference has laid out are not repeated as keyframes: the published
    // reference-to-video layout holds each reference video once.
    std::vector<bool> referenced(in.condition_videos.size(), false);
    for (const MiniMaxH3ReferenceBlock& block : in.reference_blocks) {
        // An audio reference that names a video has not laid out its frames, so that video still
        // appears as a keyframe.
        if (block.kind != 2 && block.video_index >= 0) {
            referenced[(size_t)block.video_index] = true;
        }
    }
    // One 5/3 step before the end of the noisy video's span, which starts at b. Five frames give b
    // + 28.33 - 1.67 = b + 26.67; a single frame gives b itself.
    const double e = b + frame_span(in.video[2]) - kFrameRescale;
    for (size_t l = 0; l < in.condition_videos.size(); ++l) {
        if (referenced[l]) {
            continue;
        }
        const bool at_end = !in.end_frame_flags.empty() && in.end_frame_flags[l] != 0;
        // Keyframes share the time axis with the noisy video and leave b unchanged, so the video
        // starts at b however many of them there are.
        const auto [t_end, count] = lay_frames(in.condition_videos[l], at_end ? e : b, false);
        (void)t_end;
        add(count, 1, (int32_t)l, 3 * (int64_t)times.i_cv);
    }

    // Noisy audio and noisy video both start at b, so their times line up although the audio
    // tokens come first.
    lay_audio(in.audio_frames, b, noisy_w);
    // Must be taken before add moves p. The row is the plain time index, not 3 * index + type,
    // because the final layer's modulation has one column per time.
    out.audio_range = {p, p + 2 * in.audio_frames, times.i_a};
    add(2 * in.audio_frames, 3, -1, 3 * (int64_t)times.i_a + 2);

    const auto [t_end, count] = lay_frames(in.video, b, true);
    (void)t_end;
    out.video_range = {p, p + count, times.i_v};
    add(count, 4, -1, 3 * (int64_t)times.i_v);
    (void)noisy_h;
    return out;
}

// Splits each time into two neighbouring table rows and a fraction between them. With 1001 rows,
// 0.5 becomes rows 500 and 501 with fraction 0. The value 1 gives x = 1000, but the lower row is
// held at 999, so the fraction is 1 and the upper row stays inside the table. Needs at least two
// rows.
TableRows table_rows(const std::vector<float>& values, int64_t curve) {
    TableRows r;
    for (float v : values) {
        const float x = std::clamp(v, 0.0f, 1.0f) * (float)(curve - 1);
        const int32_t lo = std::min((int32_t)std::floor(x), (int32_t)(curve - 2));
        r.lo.push_back(lo);
        r.hi.push_back(lo + 1);
        r.frac.push_back(x - (float)lo);
    }
    return r;
}

// Splits the packed latent by position: the first video_channels planes are the video, and the
// audio values follow directly. This works as a plain copy because the channel is the slowest
// dimension. The packed tensor must hold enough values, which check_inputs tests beforehand.
std::pair<tavrin::Tensor<float>, tavrin::Tensor<float>> unpack_input(const tavrin::Tensor<float>& packed,
                                                                     int64_t audio_frames, int64_t video_channels,
                                                                     int64_t audio_channels) {
    const auto& s = packed.shape();
    const int64_t W = s[0], H = s[1], T = s[2];
    const size_t video_values = (size_t)(W * H * T * video_channels);
    const float* v = packed.values().data();
    tavrin::Tensor<float> video({W, H, T, video_channels, 1}, std::vector<float>(v, v + video_values));
    tavrin::Tensor<float> audio;
    if (audio_frames >= 1) {
        const size_t audio_values = (size_t)(audio_frames * 2 * audio_channels);
        audio = tavrin::Tensor<float>({audio_frames, 2, audio_channels, 1},
                                      std::vector<float>(v + video_values, v + video_values + audio_values));
    }
    return {std::move(video), std::move(audio)};
}

// The host-side counterpart of unpack_input. The audio takes as many whole planes as it needs, and
// the rest is zero: 250 values behind planes of 100 take 3 planes with 50 zeros.
tavrin::Tensor<float> pack_output(const tavrin::Tensor<float>& video, const tavrin::Tensor<float>& audio,
                                  int64_t channels) {
    const auto& s = video.shape();
    const int64_t plane = s[0] * s[1] * s[2];
    const int64_t d = (int64_t)audio.numel();
    const int64_t needed = s[3] + (d + plane - 1) / plane;
    // Asking for too few channels raises the number instead of cutting the audio short, so the
    // resize below can only add values.
    if (channels < needed) {
        channels = needed;
    }
    std::vector<float> values(video.values());
    values.insert(values.end(), audio.values().begin(), audio.values().end());
    values.resize((size_t)(plane * channels), 0.0f);
    return tavrin::Tensor<float>({s[0], s[1], s[2], channels, 1}, std::move(values));
}

// ---------------------------------------------------------------------------------------------
// Blocks

ggml_tensor* apply_partial_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    // Takes x as [head channels, heads, tokens] and returns [head channels, tokens, heads]. The
    // first `rot` channels are rotated and the others pass through.
    ggml_context* c = ctx->ctx;
    const int64_t D = x->ne[0], H = x->ne[1], L = x->ne[2];
    // The table has one 2 x 2 matrix per channel pair. With 16 frequencies on 3 axes it holds 48
    // matrices, so 96 channels are rotated.
    const int64_t rot = 2 * pe->ne[2];
    ggml_tensor* r = ggml_view_4d(c, x, rot, H, L, 1, x->nb[1], x->nb[2], x->nb[3], 0);
    r = tavrin::rope::apply_rope(ctx, r, pe, false);  // [rot, L, H]
    if (rot == D) {
        return r;
    }
    ggml_tensor* pass = ggml_view_4d(c, x, D - rot, H, L, 1, x->nb[1], x->nb[2], x->nb[3], (size_t)rot * x->nb[0]);
    // The untouched channels need the same axis order as apply_rope's result before the two can be
    // joined, and the copy makes the permuted view contiguous.
    pass = ggml_cont(c, ggml_permute(c, pass, 0, 2, 1, 3));  // [D - rot, L, H]
    return ggml_ext_concat(c, r, pass, 0, ctx->cpu_gemm);
}

TimeEmbedder::TimeEmbedder(int64_t in, int64_t hidden, int64_t out) {
    blocks["proj_in"] = std::make_shared<Linear>(in, hidden, true, true);
    blocks["proj_out"] = std::make_shared<Linear>(hidden, out, true, true);
}

ggml_tensor* TimeEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t_in) {
    ggml_tensor* h = ggml_silu(ctx->ctx, as<Linear>(blocks["proj_in"])->forward(ctx, t_in));
    return as<Linear>(blocks["proj_out"])->forward(ctx, h);
}

MLP::MLP(int64_t dim, int64_t ffn) {
    // Twice the width, because the gated activation in forward multiplies one half with the other
    // and returns ffn channels to fc2.
    blocks["fc1"] = std::make_shared<Linear>(dim, 2 * ffn, false, false, true, kActivationScale);
    blocks["fc2"] = std::make_shared<Linear>(ffn, dim, false, false, true, kActivationScale);
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = as<Linear>(blocks["fc1"])->forward(ctx, x);
    h = ggml_swiglu(ctx->ctx, h);  // SiLU of the first (gate) half times the second
    return as<Linear>(blocks["fc2"])->forward(ctx, h);
}

Attention::Attention(int64_t dim, int64_t heads, int64_t head_dim, float eps)
    : heads(heads), head_dim(head_dim), eps(eps) {
    // One projection yields q, k and v side by side. heads * head_dim does not have to equal dim,
    // since out_proj maps back to it.
    blocks["qkv_proj"] = std::make_shared<Linear>(dim, 3 * heads * head_dim, false);
    blocks["q_norm"] = std::make_shared<HeadNorm>(head_dim, eps);
    blocks["k_norm"] = std::make_shared<HeadNorm>(head_dim, eps);
    blocks["out_proj"] = std::make_shared<Linear>(heads * head_dim, dim, false);
}

// Projects, normalises q and k per head, rotates them by position and attends. A null `pe` means
// no rotation, which is how the token refiner calls it.
ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int64_t L = x->ne[1], inner = heads * head_dim;
    ggml_tensor* qkv = as<Linear>(blocks["qkv_proj"])->forward(ctx, x);  // [3 inner, L, 1]
    auto part = [&](int i) {
        // Views of the three thirds of each token's projection. With 48 heads of 128, inner is
        // 6144, so q starts at 0, k at 6144 and v at 12288.
        return ggml_view_4d(c, qkv, head_dim, heads, L, 1, qkv->nb[0] * head_dim, qkv->nb[1], qkv->nb[2],
                            (size_t)(i * inner) * qkv->nb[0]);
    };
    auto norm_rotate = [&](int i, const char* norm) -> ggml_tensor* {
        HeadNorm* rms = as<HeadNorm>(blocks[norm]);
        // The fused CPU kernel reads the norm weight directly, which would bypass a weight
        // adapter, so it is used only when there is none. It may also return null, and then the
        // general path below runs.
        if (ctx->cpu_gemm && ctx->weight_adapter == nullptr) {
            ggml_tensor* fused = ggml_tavrin_cpu_head_norm_rope(c, part(i), rms->weight(), pe, eps);
            if (fused != nullptr) {
                return fused;  // [D, L, H, 1]
            }
        }
        // The view skips over the other two thirds between tokens, so it is copied to contiguous
        // memory before the norm.
        ggml_tensor* h = rms->forward(ctx, ggml_cont(c, part(i)));  // [D, H, L, 1]
        if (pe != nullptr) {
            return apply_partial_rope(ctx, h, pe);
        }
        // Without rotation the axes still have to be swapped, so that this path returns the same
        // [channels, tokens, heads] order as the others.
        h = ggml_cont(c, ggml_permute(c, h, 0, 2, 1, 3));
        return ggml_reshape_3d(c, h, head_dim, L, heads);
    };
    ggml_tensor* q = norm_rotate(0, "q_norm");
    ggml_tensor* k = norm_rotate(1, "k_norm");
    // The paths of norm_rotate can differ in their number of dimensions; both are brought to three
    // here.
    q = ggml_reshape_3d(c, q, head_dim, L, heads);
    k = ggml_reshape_3d(c, k, head_dim, L, heads);
    // Unlike q and k, the values are neither normalised nor rotated and keep the heads before the
    // tokens.
    ggml_tensor* v = ggml_cont(c, part(2));  // [D, H, L, 1]
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled,
                                            kActivationScale);  // [inner, L, 1]
    return as<Linear>(blocks["out_proj"])->forward(ctx, a);
}

TokenRefinerBlock::TokenRefinerBlock(const MiniMaxH3Config& config) {
    blocks["norm1"] = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["norm2"] = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["attn"] = std::make_shared<Attention>(config.hidden, config.heads, config.head_dim, config.qk_norm_eps);
    blocks["mlp"] = std::make_shared<MLP>(config.hidden, config.ffn);
}

// A pre-norm residual block without modulation or positions: the text is refined independently of
// the timestep. The second norm sees the sum from the first step.
ggml_tensor* TokenRefinerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x = ggml_add(c, x,
                 as<Attention>(blocks["attn"])->forward(ctx, as<RMSNorm>(blocks["norm1"])->forward(ctx, x), nullptr));
    return ggml_add(c, x, as<MLP>(blocks["mlp"])->forward(ctx, as<RMSNorm>(blocks["norm2"])->forward(ctx, x)));
}

TokenRefiner::TokenRefiner(const MiniMaxH3Config& config) : refiner_layers(config.refiner_layers) {
    for (int64_t i = 0; i < refiner_layers; ++i) {
        // The key must follow the weight names, which read token_refiner.blocks.N once the
        // parent's name is put in front; count_blocks counts the same names.
        blocks["blocks." + std::to_string(i)] = std::make_shared<TokenRefinerBlock>(config);
    }
    blocks["final_norm"] = std::make_shared<RMSNorm>(config.hidden, config.final_norm_eps);
}

ggml_tensor* TokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int64_t i = 0; i < refiner_layers; ++i) {
        x = as<TokenRefinerBlock>(blocks["blocks." + std::to_string(i)])->forward(ctx, x);
        tavrin::ggml_graph_cut::mark_graph_cut(x, "minimax_h3.token_refiner.blocks." + std::to_string(i),
                                               "hidden_states");
    }
    // The final norm runs even when there are no refiner blocks.
    return as<RMSNorm>(blocks["final_norm"])->forward(ctx, x);
}

AdaLayerNormModulation::AdaLayerNormModulation(int64_t in_dim, int64_t dim, int n_mod, int n_types, bool apply_silu,
                                               bool f32_weight)
    : apply_silu(apply_silu) {
    // One output vector of width dim per modulation and token type: 6 * 3 = 18 for a transformer
    // block and 2 * 1 = 2 for the final layer. mod_vector relies on this packing.
    blocks["linear"] = std::make_shared<Linear>(in_dim, dim * n_mod * n_types, true, f32_weight);
}

ggml_tensor* AdaLayerNormModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* temb) {
    // Applied when the time comes from the embedder. Rows interpolated from a table go to the
    // projection as they are.
    if (apply_silu) {
        temb = ggml_silu(ctx->ctx, temb);
    }
    return as<Linear>(blocks["linear"])->forward(ctx, temb);
}

TransformerBlock::TransformerBlock(const MiniMaxH3Config& config) : config(config) {
    blocks["norm1"] = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["norm2"] = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["attn"] = std::make_shared<Attention>(config.hidden, config.heads, config.head_dim, config.qk_norm_eps);
    blocks["mlp"] = std::make_shared<MLP>(config.hidden, config.ffn);
    // Shift, scale and gate for attention and again for the MLP make six vectors, one set for each
    // of the types video, text and audio.
    blocks["adaln_proj"] = std::make_shared<AdaLayerNormModulation>(config.time_embed_dim, config.hidden, 6, 3,
                                                                    !config.table_model(), config.table_model());
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb,
                                       const std::vector<ModulationRange>& ranges, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int64_t H = config.hidden;
    ggml_tensor* mod = as<AdaLayerNormModulation>(blocks["adaln_proj"])->forward(ctx, temb);  // [18 H, n]
    // Turns 18 vectors per time into 6 vectors per time and type, so column 3 * time + type holds
    // one full set. Time index 2 with type 1 is column 7, matching the rows lay_out writes.
    mod = ggml_reshape_2d(c, mod, 6 * H, 3 * mod->ne[1]);
    // Modulates range by range and joins the pieces again, so tokens of different kinds and times
    // get different vectors. The ranges must cover the sequence in order without gaps or overlaps,
    // or the result would differ from x in length or order.
    auto modulated = [&](ggml_tensor* h, int shift, int scale) {
        ggml_tensor* out = nullptr;
        for (const ModulationRange& r : ranges) {
            out = join(c, out,
                       modulate(c, tokens(c, h, r.start, r.end), mod_vector(c, mod, r.row, shift, H),
                                mod_vector(c, mod, r.row, scale, H)),
                       ctx->cpu_gemm);
        }
        return ggml_reshape_3d(c, out, H, out->ne[1], 1);
    };
    // The residual sum, with y weighted by the gate of its range. Base and y are cut at the same
    // token limits.
    auto gated = [&](ggml_tensor* base, ggml_tensor* y, int gate) {
        ggml_tensor* out = nullptr;
        for (const ModulationRange& r : ranges) {
            out = join(c, out,
                       ggml_add(c, tokens(c, base, r.start, r.end),
                                ggml_mul(c, tokens(c, y, r.start, r.end), mod_vector(c, mod, r.row, gate, H))),
                       ctx->cpu_gemm);
        }
        return ggml_reshape_3d(c, out, H, out->ne[1], 1);
    };
    // Vectors 0, 1 and 2 are shift, scale and gate of the attention step; 3, 4 and 5 are those of
    // the MLP step. The second norm reads x after the attention result has been added.
    ggml_tensor* h = modulated(as<RMSNorm>(blocks["norm1"])->forward(ctx, x), 0, 1);
    x = gated(x, as<Attention>(blocks["attn"])->forward(ctx, h, pe), 2);
    h = modulated(as<RMSNorm>(blocks["norm2"])->forward(ctx, x), 3, 4);
    return gated(x, as<MLP>(blocks["mlp"])->forward(ctx, h), 5);
}

FinalLayer::FinalLayer(const MiniMaxH3Config& config) : config(config) {
    const int64_t patch = (int64_t)config.patch_size[0] * config.patch_size[1] * config.patch_size[2];
    blocks["norm"] = std::make_shared<RMSNorm>(config.hidden, config.final_norm_eps);
    blocks["adaln_proj"] = std::make_shared<AdaLayerNormModulation>(config.time_embed_dim, config.hidden, 2, 1,
                                                                    !config.table_model(), config.table_model());
    // Each video token predicts a whole patch, four latent cells for all channels; an audio token
    // predicts one frame of one audio channel.
    blocks["video_out"] = std::make_shared<Linear>(config.hidden, config.video_in_channels * patch, true, true);
    blocks["audio_out"] = std::make_shared<Linear>(config.hidden, config.audio_in_channels, true, true);
}

std::pair<ggml_tensor*, ggml_tensor*> FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb,
                                                          const ModulationRange& video, const ModulationRange& audio) {
    ggml_context* c = ctx->ctx;
    const int64_t H = config.hidden;
    // There is a single token type here, so a range's row is the time index itself. Passing a row
    // from the block ranges would read the wrong column.
    ggml_tensor* mod = as<AdaLayerNormModulation>(blocks["adaln_proj"])->forward(ctx, temb);  // [2 H, n]
    auto head = [&](const ModulationRange& r, const char* out) {
        // Only the noisy tokens of one kind are cut out, so text and condition tokens produce no
        // output. Both heads share the norm and the modulation projection and differ in their rows
        // and output layers.
        ggml_tensor* h = as<RMSNorm>(blocks["norm"])->forward(ctx, ggml_cont(c, tokens(c, x, r.start, r.end)));
        h = modulate(c, h, mod_vector(c, mod, r.row, 0, H), mod_vector(c, mod, r.row, 1, H));
        return as<Linear>(blocks[out])->forward(ctx, h);
    };
    return {head(video, "video_out"), head(audio, "audio_out")};
}

MiniMaxH3Transformer3DModel::MiniMaxH3Transformer3DModel(const MiniMaxH3Config& config) : config(config) {
    const int64_t patch = (int64_t)config.patch_size[0] * config.patch_size[1] * config.patch_size[2];
    blocks["video_patch_proj"] = std::make_shared<Linear>(config.video_in_channels * patch, config.hidden, true, true);
    blocks["audio_patch_proj"] = std::make_shared<Linear>(config.audio_in_channels, config.hidden, true, true);
    blocks["condition_proj"] = std::make_shared<Linear>(config.text_dim, config.hidden, true);
    // Created only for models without a table; embed_time branches on the same test, so the block
    // exists whenever it is asked for.
    if (!config.table_model()) {
        blocks["time_embedder"] =
            std::make_shared<TimeEmbedder>(config.time_in_dim, config.time_hidden_dim, config.time_embed_dim);
    }
    blocks["token_refiner"] = std::make_shared<TokenRefiner>(config);
    for (int64_t i = 0; i < config.layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TransformerBlock>(config);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(config);
}

void MiniMaxH3Transformer3DModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                              const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    // These parameters are created only when the files contain them. Otherwise the frequencies
    // reach rope_table as a graph input.
    if (config.stored_rope) {
        params["rope.inv_freq"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.rope_freqs);
    }
    if (config.table_model()) {
        params["adaln_t_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.time_embed_dim, config.adaln_curve);
    }
}

ggml_tensor* MiniMaxH3Transformer3DModel::project_context(GGMLRunnerContext* ctx, ggml_tensor* context) {
    // A context as wide as the model counts as already projected and refined, so both steps are
    // skipped. A caller can thus pass in an earlier result of this method.
    if (context->ne[0] == config.hidden) {
        return context;
    }
    ggml_tensor* h = as<Linear>(blocks["condition_proj"])->forward(ctx, context);
    tavrin::ggml_graph_cut::mark_graph_cut(h, "minimax_h3.condition_proj", "hidden_states");
    return as<TokenRefiner>(blocks["token_refiner"])->forward(ctx, h);
}

ggml_tensor* MiniMaxH3Transformer3DModel::embed_time(GGMLRunnerContext* ctx, const Inputs& in) {
    ggml_context* c = ctx->ctx;
    if (!config.table_model()) {
        return as<TimeEmbedder>(blocks["time_embedder"])->forward(ctx, in.time_input);
    }
    ggml_tensor* table = params["adaln_t_table"];
    ggml_tensor* lo = ggml_get_rows(c, table, in.rows_lo);  // [time_embed_dim, n]
    ggml_tensor* hi = ggml_get_rows(c, table, in.rows_hi);
    // Linear interpolation between the two rows of each time. row_frac is [1, n] and broadcasts
    // over the embedding width, giving one column per distinct time, like the embedder branch.
    return ggml_add(c, lo, ggml_mul(c, ggml_sub(c, hi, lo), in.row_frac));
}

ggml_tensor* MiniMaxH3Transformer3DModel::rope_table(GGMLRunnerContext* ctx, ggml_tensor* positions,
                                                     ggml_tensor* inv_freq) {
    ggml_context* c = ctx->ctx;
    const int64_t Rf = config.rope_freqs, L = positions->ne[1];
    // An explicit tensor takes precedence. Null is valid only when the files stored the
    // frequencies, since the parameter does not exist otherwise.
    if (inv_freq == nullptr) {
        inv_freq = params["rope.inv_freq"];
    }
    ggml_tensor* inv = ggml_repeat_4d(c, ggml_reshape_2d(c, inv_freq, Rf, 1), Rf, L, 1, 1);
    ggml_tensor* angles = nullptr;
    // All three axes use the same frequencies. The angles of time, height and width are stacked
    // into 3 * Rf values per token.
    for (int a = 0; a < 3; ++a) {
        ggml_tensor* row =
            ggml_cont(c, ggml_view_2d(c, positions, 1, L, positions->nb[1], (size_t)a * positions->nb[0]));
        ggml_tensor* part = ggml_mul(c, inv, row);  // [Rf, L]
        angles = angles == nullptr ? part : ggml_concat(c, angles, part, 0);
    }
    ggml_tensor* cs = ggml_reshape_3d(c, ggml_cos(c, angles), 1, 3 * Rf, L);
    ggml_tensor* sn = ggml_reshape_3d(c, ggml_sin(c, angles), 1, 3 * Rf, L);
    // Places cos, -sin, sin, cos next to each other for every angle; the reshape below reads these
    // four as one 2 x 2 rotation matrix.
    ggml_tensor* pe = ggml_concat(c, ggml_concat(c, cs, ggml_neg(c, sn), 0), ggml_concat(c, sn, cs, 0), 0);
    return ggml_reshape_4d(c, pe, 2, 2, 3 * Rf, L);
}

// Projects all video and all audio sources in two banks, joins the parts in the layout's order,
// runs the blocks and reads out the noisy parts. The layout must have been made from the same
// inputs, since the token ranges here come from the tensors and are not compared with it.
std::pair<ggml_tensor*, ggml_tensor*> MiniMaxH3Transformer3DModel::forward(GGMLRunnerContext* ctx, const Inputs& in,
                                                                           const Layout& layout) {
    ggml_context* c = ctx->ctx;
    const int pt = config.patch_size[0], ph = config.patch_size[1], pw = config.patch_size[2];
    // The video bank: the condition videos, then the noisy video, through one projection.
    std::vector<std::pair<int64_t, int64_t>> video_ranges, audio_ranges;
    ggml_tensor* bank = nullptr;
    int64_t offset = 0;
    auto video_tokens = [&](ggml_tensor* v) {
        ggml_tensor* t = dit_patchify_3d(c, v, pt, ph, pw, 1, true);  // [C_v P, tokens, 1, 1]
        return ggml_reshape_2d(c, t, t->ne[0], t->ne[1]);
    };
    // The ranges are stored in the order of the condition videos, so a layout entry's source_index
    // addresses its tokens directly.
    for (ggml_tensor* v : in.condition_videos) {
        ggml_tensor* t = video_tokens(v);
        video_ranges.push_back({offset, offset + t->ne[1]});
        offset += t->ne[1];
        bank = join(c, bank, t, ctx->cpu_gemm);
    }
    ggml_tensor* noisy = video_tokens(in.video);
    // The noisy video goes last in the bank, so its start is the number of condition tokens before
    // it.
    const int64_t noisy_video_start = offset, L_v = noisy->ne[1];
    bank = join(c, bank, noisy, ctx->cpu_gemm);
    ggml_tensor* video_bank = as<Linear>(blocks["video_patch_proj"])->forward(ctx, bank);  // [hidden, L_bank]

    // The audio bank: [A, 2, C_a, 1] -> [C_a, 2 A] (the frames of the first channel, then the second).
    auto audio_tokens = [&](ggml_tensor* a) {
        ggml_tensor* t = ggml_cont(c, ggml_permute(c, a, 1, 2, 0, 3));  // [C_a, A, 2, 1]
        return ggml_reshape_2d(c, t, t->ne[0], t->ne[1] * t->ne[2]);
    };
    bank = nullptr;
    offset = 0;
    for (ggml_tensor* a : in.condition_audios) {
        ggml_tensor* t = audio_tokens(a);
        audio_ranges.push_back({offset, offset + t->ne[1]});
        offset += t->ne[1];
        bank = join(c, bank, t, ctx->cpu_gemm);
    }
    ggml_tensor* noisy_audio = audio_tokens(in.audio);
    const int64_t noisy_audio_start = offset, L_a = noisy_audio->ne[1];
    bank = join(c, bank, noisy_audio, ctx->cpu_gemm);
    ggml_tensor* audio_bank = as<Linear>(blocks["audio_patch_proj"])->forward(ctx, bank);

    ggml_tensor* text = project_context(ctx, in.context);
    text = ggml_reshape_2d(c, text, text->ne[0], text->ne[1]);

    ggml_tensor* x = nullptr;
    // The order of the joint sequence comes from the layout alone. A condition video named by two
    // references is taken from the bank twice without being projected again.
    for (const TokenSequence& s : layout.sequences) {
        ggml_tensor* piece = nullptr;
        switch (s.kind) {
            case 0:
                piece = text;
                break;
            case 1: {
                const auto& r = video_ranges[(size_t)s.source_index];
                piece = tokens(c, video_bank, r.first, r.second);
                break;
            }
            case 2: {
                const auto& r = audio_ranges[(size_t)s.source_index];
                piece = tokens(c, audio_bank, r.first, r.second);
                break;
            }
            case 3:
                piece = tokens(c, audio_bank, noisy_audio_start, noisy_audio_start + L_a);
                break;
            default:
                piece = tokens(c, video_bank, noisy_video_start, noisy_video_start + L_v);
                break;
        }
        // The first piece is copied to contiguous memory because it may be a view; later pieces
        // are joined behind it.
        x = x == nullptr ? ggml_cont(c, piece) : ggml_ext_concat(c, x, piece, 1, ctx->cpu_gemm);
    }
    x = ggml_reshape_3d(c, x, x->ne[0], x->ne[1], 1);

    // The time vectors and the rotary table are made once and shared by all blocks.
    ggml_tensor* temb = embed_time(ctx, in);  // [time_embed_dim, n]
    ggml_tensor* pe = rope_table(ctx, in.positions, in.inv_freq);
    for (int64_t i = 0; i < config.layers; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        x = as<TransformerBlock>(blocks[name])->forward(ctx, x, temb, layout.ranges, pe);
        tavrin::ggml_graph_cut::mark_graph_cut(x, "minimax_h3." + name, "hidden_states");
    }
    auto [v, a] = as<FinalLayer>(blocks["final_layer"])->forward(ctx, x, temb, layout.video_range, layout.audio_range);
    const int64_t W = in.video->ne[0], H = in.video->ne[1], T = in.video->ne[2];
    v = ggml_reshape_3d(c, v, v->ne[0], v->ne[1], 1);
    v = dit_unpatchify_3d(c, v, T / pt, H / ph, W / pw, pt, ph, pw, true);  // [W, H, T, C_v]
    // The token count covers both audio channels. The steps below undo audio_tokens: [C_a, 2 A]
    // becomes [C_a, A, 2] and then [A, 2, C_a].
    const int64_t A = L_a / 2;
    a = ggml_reshape_4d(c, a, config.audio_in_channels, A, 2, 1);
    a = ggml_cont(c, ggml_permute(c, a, 2, 0, 1, 3));  // [A, 2, C_a, 1]
    // Both predictions change sign. The network is given time as 1 - t, which runs opposite to the
    // timesteps the caller counts in.
    return {ggml_scale(c, v, -1.0f), ggml_scale(c, a, -1.0f)};
}

// ---------------------------------------------------------------------------------------------
// Runner

MiniMaxH3Runner::Probed MiniMaxH3Runner::probe(const TensorStorageMap& catalog, const std::string& prefix,
                                               const std::map<std::string, std::string>* metadata) {
    Probed p;
    p.config = probe_config(catalog, prefix, &p.error);
    // Folder settings are applied only to a config that probed without a problem, so the first
    // message is the one reported.
    if (p.error.empty() && metadata != nullptr) {
        p.error = apply_folder_settings(*metadata, prefix, p.config);
    }
    return p;
}

MiniMaxH3Runner::MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : MiniMaxH3Runner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

MiniMaxH3Runner::MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const std::map<std::string, std::string>& metadata,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : MiniMaxH3Runner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix, &metadata),
                      std::move(manager)) {}

// With a ready config nothing is probed, but check_config still applies, because this constructor
// ends in the same one as the others.
MiniMaxH3Runner::MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const MiniMaxH3Config& config_in,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : MiniMaxH3Runner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

MiniMaxH3Runner::MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const Probed& probed,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    // check_config is handed over as the test for the config. A runner that could not be built
    // says why through not_built_problem, which check_inputs asks first.
    build_network(tensor_storage_map, prefix, check_config);
}

// Translates the general call record into CallInputs. Optional parts that are null become empty
// lists, so the code behind it can dereference them without tests.
tavrin::Tensor<float> MiniMaxH3Runner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_inputs_or_context(params);
    const MiniMaxH3Extra* extra = diffusion_extra<MiniMaxH3Extra>(params);
    if (error.empty() && extra == nullptr) {
        error = "the call carries no MiniMax-H3 record";
    }
    // Has to come before `extra` is read below, because the error covers the case where it is
    // null.
    if (refused(error)) {
        return {};
    }
    // Static, so the pointers stored in the call inputs stay valid after this function's locals
    // are gone.
    static const std::vector<tavrin::Tensor<float>> empty_conditions;
    static const std::vector<MiniMaxH3ReferenceBlock> empty_reference_blocks;
    CallInputs in;
    in.x = params.x;
    in.timesteps = params.timesteps;
    in.context = params.context;
    in.condition_videos = params.ref_latents != nullptr ? params.ref_latents : &empty_conditions;
    in.condition_audios = extra->condition_audios != nullptr ? extra->condition_audios : &empty_conditions;
    in.reference_blocks = extra->reference_blocks != nullptr ? extra->reference_blocks : &empty_reference_blocks;
    in.text_token_types = extra->text_token_types != nullptr ? extra->text_token_types : &empty_int_tensor();
    in.end_frame_flags = extra->end_frame_flags != nullptr ? extra->end_frame_flags : &empty_int_tensor();
    in.audio_frames = extra->audio_frames;
    in.video_shift = extra->video_shift;
    in.audio_shift = extra->audio_shift;
    return compute(n_threads, in);
}

namespace {

// The ggml extents of a host tensor whose fifth dimension (when present) is a batch of one.
bool batch_of_one(const tavrin::Tensor<float>& t) {
    // Tensors with fewer than five dimensions pass, and those with more than five do not.
    return t.dim() < 5 || (t.dim() == 5 && t.shape()[4] == 1);
}

// Used by both check_inputs and build_graph, so the layout that is checked is the one that is
// built. It reads extents by index and therefore needs the shape checks to have passed.
LayoutInputs layout_inputs(const CallInputs& in) {
    LayoutInputs li;
    const auto ce = ggml_extents(*in.context);
    li.text_tokens = ce[1];
    li.text_types.assign(in.text_token_types->values().begin(), in.text_token_types->values().end());
    for (const auto& v : *in.condition_videos) {
        li.condition_videos.push_back({v.shape()[0], v.shape()[1], v.shape()[2]});
    }
    li.end_frame_flags.assign(in.end_frame_flags->values().begin(), in.end_frame_flags->values().end());
    for (const auto& a : *in.condition_audios) {
        li.condition_audios.push_back(a.shape()[0]);
    }
    li.reference_blocks = *in.reference_blocks;
    li.video = {in.x->shape()[0], in.x->shape()[1], in.x->shape()[2]};
    li.audio_frames = in.audio_frames;
    return li;
}

}  // namespace

// Returns the first problem found, or "". The order matters: pointers before shapes, shapes before
// layout_inputs, and the layout check before the token total, which indexes the condition lists
// through the references.
std::string MiniMaxH3Runner::check_inputs(const CallInputs& in) const {
    if (const std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (in.x == nullptr || in.timesteps == nullptr) {
        return "no latent or timesteps were given";
    }
    if (in.context == nullptr || in.context->empty()) {
        return "a text context is required";
    }
    const tavrin::Tensor<float>& x = *in.x;
    if (x.empty() || (x.dim() != 4 && x.dim() != 5)) {
        return "the packed latent must be [W, H, T, C] or [W, H, T, C, 1], not of " +
               n(x.empty() ? 0 : (int64_t)x.dim()) + " dimensions";
    }
    if (!batch_of_one(x)) {
        return "the packed latent holds a batch of " + n(x.shape()[4]) + "; the network takes one per call";
    }
    const auto& s = x.shape();
    // The fifth extent, when there is one, was already found to be 1, so the first four describe
    // the latent completely.
    for (int d = 0; d < 4; ++d) {
        if (s[d] < 1 || s[d] > kMaxExtent) {
            return "the packed latent " + shape_text(ggml_extents(x)) + " has an extent outside 1 .. " + n(kMaxExtent);
        }
    }
    auto video_shape = [&](const tavrin::Tensor<float>& v, const std::string& what) -> std::string {
        if (v.empty() || (v.dim() != 4 && v.dim() != 5) || !batch_of_one(v)) {
            return what + " must be [W, H, T, " + n(config.video_in_channels) + "(, 1)]";
        }
        const auto& e = v.shape();
        // Sides must be even because a patch covers two cells in each direction and grid_positions
        // gives one position per pair.
        if (e[0] < 2 || e[1] < 2 || e[0] % 2 != 0 || e[1] % 2 != 0 || e[0] > kMaxExtent || e[1] > kMaxExtent ||
            e[2] < 1 || e[2] > kMaxExtent) {
            return what + " " + shape_text(ggml_extents(v)) + " is not made of whole (1, 2, 2) patches";
        }
        return "";
    };
    if (s[0] < 2 || s[1] < 2 || s[0] % 2 != 0 || s[1] % 2 != 0) {
        return "the packed latent " + shape_text(ggml_extents(x)) + " is not made of whole (1, 2, 2) patches";
    }
    // More channels than the video needs are normal here, since the audio is packed into the
    // planes behind it.
    if (s[3] < config.video_in_channels) {
        return "the packed latent " + shape_text(ggml_extents(x)) + " has fewer than the network's " +
               n(config.video_in_channels) + " video channels";
    }
    if (in.audio_frames < 1 || in.audio_frames > kMaxExtent) {
        return "the call names " + n(in.audio_frames) + " audio frames; the network needs at least one";
    }
    const int64_t video_values = s[0] * s[1] * s[2] * config.video_in_channels;
    // Frames times two audio channels times the latent channels. The test below is on total
    // values, so a partly filled last plane is fine.
    const int64_t audio_values = (int64_t)in.audio_frames * 2 * config.audio_in_channels;
    if ((int64_t)x.numel() < video_values + audio_values) {
        return "the packed latent " + shape_text(ggml_extents(x)) + " cannot hold " + n(in.audio_frames) +
               " audio frames behind its video (" + n(audio_values) + " values)";
    }
    // Only the first timestep is read, here and in build_graph.
    if (in.timesteps->empty() || !std::isfinite(in.timesteps->values()[0])) {
        return "a finite timestep is required";
    }
    // The shifts are used as divisors in time_values and build_graph, so zero is refused along
    // with negative values.
    if (!std::isfinite(in.video_shift) || !std::isfinite(in.audio_shift) || !(in.video_shift > 0.0f) ||
        !(in.audio_shift > 0.0f)) {
        return "the flow shifts must be finite and positive";
    }
    const auto ce = ggml_extents(*in.context);
    if (in.context->dim() > 3 || ce[2] != 1 || ce[1] < 1 || ce[1] > kMaxTokens) {
        return "the context " + shape_text(ce) + " must be [width, tokens(, 1)]";
    }
    // The two widths accepted are the two that project_context can handle: raw text features, or a
    // context already at model width.
    if (ce[0] != config.text_dim && ce[0] != config.hidden) {
        return "the context " + shape_text(ce) + " is neither " + n(config.text_dim) + " (the text width) nor " +
               n(config.hidden) + " (the model width) wide";
    }
    for (size_t i = 0; i < in.condition_videos->size(); ++i) {
        const tavrin::Tensor<float>& v = (*in.condition_videos)[i];
        const std::string what = "condition video " + n((int64_t)i);
        std::string e = video_shape(v, what);
        if (e.empty() && v.shape()[3] != config.video_in_channels) {
            e = what + " " + shape_text(ggml_extents(v)) + " does not have " + n(config.video_in_channels) +
                " channels";
        }
        if (!e.empty()) {
            return e;
        }
    }
    for (size_t i = 0; i < in.condition_audios->size(); ++i) {
        const tavrin::Tensor<float>& a = (*in.condition_audios)[i];
        // An empty tensor gets zero extents here so that the message below covers it, without
        // asking for the extents of nothing.
        const auto ae = a.empty() ? std::vector<int64_t>{0, 0, 0, 0} : ggml_extents(a);
        if (a.empty() || a.dim() > 4 || ae[0] < 1 || ae[0] > kMaxExtent || ae[1] != 2 ||
            ae[2] != config.audio_in_channels || ae[3] != 1) {
            return "condition audio " + n((int64_t)i) + " must be [frames, 2, " + n(config.audio_in_channels) +
                   "(, 1)]";
        }
    }
    const LayoutInputs li = layout_inputs(in);
    std::string e = check_layout(li);
    if (!e.empty()) {
        return e;
    }
    // The joint sequence must stay within bounds.
    int64_t total = ce[1] + 2 * in.audio_frames + s[0] / 2 * (s[1] / 2) * s[2];
    // Every condition video is counted here and once more for each reference that lays it out,
    // while lay_out does not repeat those as keyframes. The total is therefore an upper bound. For
    // 512 text tokens, 100 audio frames and a 64 x 64 x 10 latent without conditions it is 512 +
    // 200 + 10240 = 10952.
    for (const auto& v : li.condition_videos) {
        total += v[0] / 2 * (v[1] / 2) * v[2];
    }
    for (const auto& b : li.reference_blocks) {
        if (b.video_index >= 0 && b.kind != 2) {
            const auto& v = li.condition_videos[(size_t)b.video_index];
            total += v[0] / 2 * (v[1] / 2) * v[2];
        }
        if (b.kind == 2 || b.kind == 3) {
            total += 2 * li.condition_audios[(size_t)b.audio_index];
        }
    }
    if (total > kMaxTokens) {
        return "the joint sequence of " + n(total) + " tokens is longer than " + n(kMaxTokens);
    }
    return "";
}

tavrin::Tensor<float> MiniMaxH3Runner::compute(int n_threads, const CallInputs& in) {
    // The check runs before the call, and a null x is passed on as zero dimensions. The graph is
    // described by a callback, which reads `in` by reference, so the inputs must stay alive until
    // run_checked returns.
    return run_checked(n_threads, check_inputs(in), in.x != nullptr ? (size_t)in.x->dim() : 0,
                       [&]() { return build_graph(in); });
}

// Registers host values as a four-dimensional graph input. The data is passed by pointer, which is
// why build_graph binds from members and from the caller's tensors and not from its own locals.
ggml_tensor* MiniMaxH3Runner::bind(const tavrin::Tensor<float>& t) {
    const auto e = ggml_extents(t);
    ggml_tensor* g = ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, e[0], e[1], e[2], e[3]);
    set_backend_tensor_data(g, t.values().data());
    return g;
}

// Splits the input, computes times and layout, binds all inputs, runs the network and packs the
// result in the input's shape. times_ and layout_ must be set before forward, which reads the
// layout.
ggml_cgraph* MiniMaxH3Runner::build_graph(const CallInputs& in) {
    ggml_cgraph* gf = new_graph_custom(131072);
    ggml_context* g = compute_ctx();
    auto [video, audio] = unpack_input(*in.x, in.audio_frames, config.video_in_channels, config.audio_in_channels);
    // Kept in members so that the host data outlives this function.
    video_input_cache = std::move(video);
    audio_input_cache = std::move(audio);

    MiniMaxH3Transformer3DModel::Inputs inputs;
    inputs.video = bind(video_input_cache);
    ggml_tensor* audio_t = bind(audio_input_cache);
    inputs.context = bind(*in.context);
    inputs.context = ggml_reshape_2d(g, inputs.context, inputs.context->ne[0], inputs.context->ne[1]);
    for (const auto& v : *in.condition_videos) {
        inputs.condition_videos.push_back(bind(v));
    }
    for (const auto& a : *in.condition_audios) {
        inputs.condition_audios.push_back(bind(a));
    }

    times_ = time_values(in.timesteps->values()[0], in.video_shift, in.audio_shift);
    // Moves the audio from the video's time scale to its own. With t_a = 0.2 and t_v = 0.5 it is
    // multiplied by 0.4. The clamp in time_values keeps the divisor above zero.
    inputs.audio = ggml_scale(g, audio_t, times_.t_a / times_.t_v);

    layout_ = lay_out(layout_inputs(in), times_);
    // The layout stores time, height and width per token one after another, which is exactly a [3,
    // tokens] tensor.
    position_cache = tavrin::Tensor<float>({3, layout_.tokens()}, layout_.positions);
    inputs.positions = bind(position_cache);
    inputs.positions = ggml_reshape_2d(g, inputs.positions, 3, layout_.tokens());
    // The number of distinct times, at most four. The modulation rows in the layout refer to this
    // list, so the order of its values must not change from here on.
    const int64_t count = (int64_t)times_.values.size();
    // Only one kind of time input is set, the one embed_time reads for this config; the other
    // pointers stay unused.
    if (config.table_model()) {
        const TableRows rows = table_rows(times_.values, config.adaln_curve);
        time_row_lo_cache = tavrin::Tensor<int>({count}, rows.lo);
        time_row_hi_cache = tavrin::Tensor<int>({count}, rows.hi);
        // Shaped [1, count] so that one fraction applies to the full width of its row.
        time_row_frac_cache = tavrin::Tensor<float>({1, count}, rows.frac);
        inputs.rows_lo = ggml_new_tensor_1d(g, GGML_TYPE_I32, count);
        set_backend_tensor_data(inputs.rows_lo, time_row_lo_cache.values().data());
        inputs.rows_hi = ggml_new_tensor_1d(g, GGML_TYPE_I32, count);
        set_backend_tensor_data(inputs.rows_hi, time_row_hi_cache.values().data());
        inputs.row_frac = ggml_new_tensor_2d(g, GGML_TYPE_F32, 1, count);
        set_backend_tensor_data(inputs.row_frac, time_row_frac_cache.values().data());
    } else {
        time_input_cache = tavrin::Tensor<float>(
            {config.time_in_dim, count}, timestep_embedding(times_.values, (int)config.time_in_dim, 10000, true, 1.0f));
        inputs.time_input = ggml_new_tensor_2d(g, GGML_TYPE_F32, config.time_in_dim, count);
        set_backend_tensor_data(inputs.time_input, time_input_cache.values().data());
    }

    // Models without stored frequencies get them computed here; rope_table then prefers this input
    // to the parameter.
    if (!config.stored_rope) {
        inv_freq_cache =
            tavrin::Tensor<float>({config.rope_freqs}, rope_frequencies(config.rope_freqs, config.rope_theta));
        inputs.inv_freq = ggml_new_tensor_1d(g, GGML_TYPE_F32, config.rope_freqs);
        set_backend_tensor_data(inputs.inv_freq, inv_freq_cache.values().data());
    }

    GGMLRunnerContext rc = get_context(nullptr);
    auto [v, a] = network_->forward(&rc, inputs, layout_);
    // The audio prediction back in the video timestep's terms.
    const float r = in.video_shift / in.audio_shift;
    // With D = 1 + (r - 1) t_a, t_v equals r t_a / D, and the packed audio is the network's audio
    // x_a times r / D. If `a` is the rate of x_a over t_a, the chain rule gives D a + (1 - r) x_a
    // as the rate of the packed audio over t_v. Shifts 12 and 3 with t_a = 0.2 give r = 4 and 1.6
    // a - 3 x_a. Equal shifts leave `a` unchanged.
    ggml_tensor* audio_out =
        ggml_add(g, ggml_scale(g, inputs.audio, 1.0f - r), ggml_scale(g, a, 1.0f + (r - 1.0f) * times_.t_a));

    // Packed as the input: the audio values in the planes behind the video, zeros up to x's planes.
    const int64_t W = v->ne[0], H = v->ne[1], T = v->ne[2], plane = W * H * T;
    const int64_t d = ggml_nelements(audio_out);
    // The planes of x behind the video. check_inputs has made sure that they hold at least all
    // audio values.
    const int64_t planes = in.x->shape()[3] - config.video_in_channels;
    ggml_tensor* flat = ggml_reshape_1d(g, ggml_cont(g, audio_out), d);
    // Pads to whole planes so that the reshape fits. With planes of 80 values, 11 audio frames of
    // 2 x 64 are 1408 values; in 18 planes, which hold 1440, 32 zeros are added.
    if (planes * plane > d) {
        flat = ggml_pad(g, flat, (int)(planes * plane - d), 0, 0, 0);
    }
    // Joined along the channel dimension, so the output has the same layout as unpack_input
    // expects of an input.
    ggml_tensor* packed = ggml_ext_concat(g, v, ggml_reshape_4d(g, flat, W, H, T, planes), 3, cpu_gemm_usable());
    ggml_build_forward_expand(gf, packed);
    return gf;
}

}  // namespace tavrin::minimax_h3

// Fills the model's part of a diffusion call from the condition and returns "" on success. The
// record stores pointers into the condition, which must therefore outlive the use of params.
std::string fill_minimax_h3_call(const DiffusionCallInputs& inputs, DiffusionParams& params) {
    if (inputs.condition == nullptr) {
        return "MiniMax-H3 passes are not batched";
    }
    const TavrinCondition& condition = *inputs.condition;
    MiniMaxH3Extra& minimax = params.extra.emplace<MiniMaxH3Extra>();
    // The condition's text-token types and keyframe frames (a keyframe away from frame 0 sits at
    // the last frame), its reference audio latents and reference table; the shifts of the run.
    minimax.text_token_types = condition.token_types.empty() ? nullptr : &condition.token_types;
    minimax.end_frame_flags = condition.frame_indices.empty() ? nullptr : &condition.frame_indices;
    minimax.condition_audios = condition.conditions.empty() ? nullptr : &condition.conditions;
    if (!condition.reference_blocks.empty()) {
        // The converted table is owned by params.storage, because a local vector would be gone by
        // the time the record's pointer is followed.
        auto& blocks = params.storage.emplace<std::vector<MiniMaxH3ReferenceBlock>>();
        for (const auto& slot : condition.reference_blocks) {
            blocks.push_back({slot[0], slot[1], slot[2]});
        }
        minimax.reference_blocks = &blocks;
    }
    minimax.audio_frames = inputs.audio_latent_frames;
    // A flow shift that is not finite counts as not given and falls back to 12. The audio shift is
    // fixed at 3, so by default the ratio used in build_graph is 4.
    minimax.video_shift = std::isfinite(inputs.flow_shift) ? inputs.flow_shift : 12.0f;
    minimax.audio_shift = 3.0f;
    return {};
}
