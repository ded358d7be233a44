/*
 * Sizes a Flux.3 diffusion transformer from the names and shapes of its weights, builds the
 * modules, and turns each call into a ggml graph that maps a latent to an output of the same width
 * and height. The probed configuration is checked before modules are built from it; a call is then
 * checked against that configuration, and the graph builder hands its input tensors and rotary
 * table to the model's forward pass. Tokens run through their own segment's blocks first (image,
 * references, text), then through blocks shared by the joined sequence. The order image,
 * references, text ties these steps together: position ids, segment lengths, modulation and the
 * final cut of the image tokens all depend on it.
 */
#include "model/diffusion/flux3.h"

#include <algorithm>
#include <map>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/weight_fit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/reference_latents.h"

namespace tavrin::flux3 {

namespace {

using namespace tavrin::diffusion_inputs;

// Passed to new_graph_custom as the graph's node capacity, which is fixed at creation, so more
// blocks or operations per block must still fit in it.
constexpr size_t kGraphNodes = 10240;
constexpr int kRopeAxes = 4;
// Four axes of 32 dimensions rotate 128 dimensions per head, which makes 64 pairs; that is the 64
// in the rotary table's shape [2, 2, 64, tokens].
constexpr int kRopeAxisDim = 32;
constexpr float kRopeTheta = 10000.0f;
// These strings become parts of module keys in the constructor, and Model::forward looks modules
// up by the same strings, so both must change together. "txt" is handled apart because its blocks
// and its input layer follow another key pattern.
const char* const kSegments[] = {"image", "image_cond", "txt"};

using tavrin::graph_prelude::as;

// The block index at the start of `rest` as atoi reads it (no digits: 0); -1 at or above the bound
// (never read past it, so no overflow).
int64_t leading_index(const std::string& rest) {
    int64_t i = 0;
    for (size_t k = 0; k < rest.size() && rest[k] >= '0' && rest[k] <= '9'; ++k) {
        // "12.q_proj.weight" gives 1, then 1 * 10 + 2 = 12, and stops at the dot.
        i = i * 10 + (rest[k] - '0');
        if (i >= tavrin::flux::kMaxBlocks) {
            return -1;
        }
    }
    return i;
}

// Names only diffusers' folder layout uses (the original file says emb_in, txt_in, single_blocks,
// q_proj, ...); the name conversion of this version turns them into those, so one seen here was not
// converted.
bool diffusers_name(const std::string& n) {
    for (const char* head : {"x_embedders.", "context_embedder.", "single_transformer_blocks.", "mode_blocks.",
                             "timestep_embedder.", "target_timestep_embedder.", "norm_out.", "proj_out."}) {
        if (tavrin::starts_with(n, head)) {
            return true;
        }
    }
    // Both layouts use the prefix txt_mode_blocks, so the prefix alone proves nothing; the extra
    // ".attn." level is what tells them apart.
    return tavrin::starts_with(n, "txt_mode_blocks.") && tavrin::contains(n, ".attn.");
}

// x [hidden, L] rows o .. o + n - 1 as a 2-D view.
ggml_tensor* token_rows(ggml_context* c, ggml_tensor* x, int64_t o, int64_t n) {
    // The view shares x's memory. Callers must keep o + n within x->ne[1], since the byte offset
    // is simply o rows of nb[1] bytes.
    return ggml_view_2d(c, x, x->ne[0], n, x->nb[1], (size_t)o * x->nb[1]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

Flux3Config probe_flux3_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    // Walks the catalog once and overwrites a default wherever a telling weight is found, so a
    // size without its weight keeps the default. Naming problems go to error, if given, while the
    // returned configuration is still filled; validity is left to check_flux3_config.
    Flux3Config c;
    std::string problem;
    // An empty catalog is not an error: the defaults come back and an old message in error is
    // cleared.
    if (catalog.size() == 0) {
        if (error != nullptr) {
            error->clear();
        }
        return c;
    }
    // The dot is part of the scope, so the prefix "model" matches "model.txt_in.weight" but not
    // "model2.txt_in.weight".
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    bool txt_seen = false;
    int32_t depth = 0, single_depth = 0;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, scope)) {
            continue;
        }
        const std::string n = name.substr(scope.size());
        // ggml lists a linear weight's input width first, so ne[0] is the text width and ne[1] the
        // model width.
        if (n == "txt_in.weight" && ts.n_dims >= 2) {
            c.context_dim = ts.ne[0];
            c.hidden_size = ts.ne[1];
            txt_seen = true;
        } else if (n == "emb_in.image.weight") {
            c.in_channels = ts.ne[0];
        } else if (n == "single_blocks.0.mlp_out.weight") {
            // mlp_out reads the MLP's width after gating, so its input size is the hidden width
            // itself; mlp_in's output would be twice that.
            c.mlp_hidden_dim = ts.ne[0];
        } else if (n == "ref_time_in.in_layer.weight") {
            // The mere presence of this weight selects the flow-map variant, which adds a second
            // time embedder and makes a target timestep mandatory.
            c.flow_map = true;
        }
        // The first problem is kept and the scan goes on, so later weights still contribute their
        // sizes.
        if (problem.empty() && diffusers_name(n)) {
            problem = "the weight " + name +
                      " is named in diffusers' folder layout and was not converted to the network's names "
                      "(emb_in.image, txt_mode_blocks.N.q_proj, single_blocks.N.mlp_out)";
        }
        // Each count is the highest index plus one: blocks 0 to 7 give 8 in whatever order the
        // names come. A gap in the numbering does not lower the count. The text blocks' count also
        // sets the depth of the image and reference stacks.
        for (const auto& [tag, count] : {std::pair<const char*, int32_t*>{"txt_mode_blocks.", &depth},
                                         std::pair<const char*, int32_t*>{"single_blocks.", &single_depth}}) {
            if (!tavrin::starts_with(n, tag)) {
                continue;
            }
            const int64_t i = leading_index(n.substr(std::string(tag).size()));
            if (i < 0) {
                if (problem.empty()) {
                    problem = "the weight " + name + " has a block index at or above " +
                              std::to_string(tavrin::flux::kMaxBlocks);
                }
                continue;
            }
            *count = std::max(*count, (int32_t)i + 1);
        }
    }
    // A count of zero means no such block was seen, and the default then stays.
    if (depth > 0) {
        c.depth = depth;
    }
    if (single_depth > 0) {
        c.single_depth = single_depth;
    }
    // The division drops a remainder; check_flux3_config refuses a width that does not divide
    // evenly.
    c.num_heads = (int32_t)(c.hidden_size / kHeadDim);
    if (txt_seen) {
        LOG_VERBOSE("flux3: hidden_size = %lld, context_dim = %lld, depth = %d, single_depth = %d, flow_map = %s",
                    (long long)c.hidden_size, (long long)c.context_dim, c.depth, c.single_depth,
                    c.flow_map ? "true" : "false");
    }
    if (error != nullptr) {
        *error = problem;
    }
    return c;
}

// Returns an empty string for a usable configuration, otherwise the first reason against it. The
// model constructor and the runner's build step both rely on it, so a new size that modules are
// built from should be tested here. Zero blocks of either kind is accepted.
std::string check_flux3_config(const Flux3Config& c) {
    auto n = [](int64_t v) { return std::to_string(v); };
    if (c.hidden_size < kHeadDim || c.hidden_size % kHeadDim != 0 || c.num_heads != c.hidden_size / kHeadDim) {
        return "the width " + n(c.hidden_size) + " does not split into heads of " + n(kHeadDim) + " (" +
               n(c.num_heads) + " heads)";
    }
    if (c.depth < 0 || c.depth > tavrin::flux::kMaxBlocks || c.single_depth < 0 ||
        c.single_depth > tavrin::flux::kMaxBlocks) {
        return "block counts " + n(c.depth) + " and " + n(c.single_depth) + " are outside 0 .. " +
               n(tavrin::flux::kMaxBlocks);
    }
    // The input and output layers are both built from in_channels, so it has to equal the latent's
    // channel count.
    if (c.in_channels != kLatentChannels) {
        return "the image embedding takes " + n(c.in_channels) + " channels; the autoencoder's latents have " +
               n(kLatentChannels);
    }
    if (c.context_dim < 1 || c.mlp_hidden_dim < 1) {
        return "the context width " + n(c.context_dim) + " or the MLP width " + n(c.mlp_hidden_dim) +
               " is not positive";
    }
    return "";
}

// Appends one W x H image to the record, both as position ids and as a region for circular
// wrapping. Ids go row by row, so token r * W + col belongs to row r and column col, the order the
// patchified tokens must have. The fourth coordinate t is the same for the whole image and
// separates one image from another.
void add_image_positions(RopeEmbedding& record, int64_t W, int64_t H, float t) {
    tavrin::rope::Region region;
    // Must be read before token_count grows below, since the region starts right after the tokens
    // already recorded.
    region.begin = record.positions.token_count;
    region.count = (uint64_t)(W * H);
    // The period is halved because coordinates advance by 0.5: with H = 64 the rows run from 0 to
    // 31.5, and the next step, 32, is the period.
    region.y_period = (float)H / 2.0f;
    region.x_period = (float)W / 2.0f;
    region.y_axis = 1;
    region.x_axis = 2;
    record.positions.regions.push_back(region);
    record.ids.reserve(record.ids.size() + (size_t)(W * H));
    for (int64_t r = 0; r < H; ++r) {
        for (int64_t col = 0; col < W; ++col) {
            record.ids.push_back({0.0f, (float)r / 2.0f, (float)col / 2.0f, t});
        }
    }
    record.positions.token_count += (uint64_t)(W * H);
}

// ---------------------------------------------------------------------------------------------
// Blocks

Block::Block(int64_t hidden_size, int64_t mlp_hidden_dim, int32_t num_heads) : num_heads(num_heads) {
    for (const char* name : {"q_proj", "k_proj", "v_proj", "attn_out"}) {
        blocks[name] = std::make_shared<Linear>(hidden_size, hidden_size, false);
    }
    // Twice the hidden width, because the gated activation in forward multiplies one half by the
    // other and so returns mlp_hidden_dim values for mlp_out.
    blocks["mlp_in"] = std::make_shared<Linear>(hidden_size, 2 * mlp_hidden_dim, false);
    blocks["mlp_out"] = std::make_shared<Linear>(mlp_hidden_dim, hidden_size, false);
    // Normalises within one head, hence the per-head width; num_heads must be non-zero here, which
    // the configuration check ensures for blocks built by Model.
    blocks["norm"] = std::make_shared<tavrin::flux::QKNorm>(hidden_size / num_heads);
}

ggml_tensor* Block::apply_linear(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    return as<Linear>(blocks[name])->forward(ctx, x);
}

// Runs attention and MLP side by side on the same modulated input and adds their gated sum to x
// once. mods[k] applies to the next segment_lengths[k] tokens, so both lists follow the order of
// the tokens and the lengths must add up to L. Attention spans all L tokens, whatever segment they
// belong to.
ggml_tensor* Block::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                            const std::vector<tavrin::flux::ModulationOut>& mods,
                            const std::vector<int64_t>& segment_lengths) {
    ggml_context* c = ctx->ctx;
    const int64_t hidden = x->ne[0], L = x->ne[1], head_dim = hidden / num_heads;
    GGML_ASSERT(mods.size() == segment_lengths.size() && !mods.empty());

    // Layer norm without affine parameters works token by token: one norm, then each segment's
    // shift and scale.
    ggml_tensor* normed = ggml_norm(c, x, 1e-6f);
    ggml_tensor* m = nullptr;
    int64_t o = 0;
    for (size_t k = 0; k < mods.size(); ++k) {
        // With one segment the whole tensor is used as it is. Otherwise the rows are copied into a
        // contiguous tensor of their own before modulation.
        ggml_tensor* part = mods.size() == 1 ? normed : ggml_cont(c, token_rows(c, normed, o, segment_lengths[k]));
        part = tavrin::flux::modulate(c, part, mods[k].shift, mods[k].scale);
        m = m == nullptr ? part : ggml_ext_concat(c, m, part, 1, ctx->cpu_gemm);
        o += segment_lengths[k];
    }

    // Splits the width into heads: [hidden, L] becomes [head_dim, num_heads, L, 1], which keeps
    // the token index in the third dimension.
    auto heads = [&](ggml_tensor* t) { return ggml_reshape_4d(c, t, head_dim, num_heads, L, 1); };
    auto* norm = as<tavrin::flux::QKNorm>(blocks["norm"]);
    ggml_tensor* q = norm->query_norm(ctx, heads(apply_linear(ctx, "q_proj", m)));
    ggml_tensor* k = norm->key_norm(ctx, heads(apply_linear(ctx, "k_proj", m)));
    ggml_tensor* v = heads(apply_linear(ctx, "v_proj", m));
    // Position enters through queries and keys, after their normalisation; the values stay
    // unrotated.
    q = tavrin::rope::apply_rope(ctx, q, pe, true);
    k = tavrin::rope::apply_rope(ctx, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, true, ctx->flash_attn_enabled);

    ggml_tensor* mlp = ggml_ext_swiglu(c, apply_linear(ctx, "mlp_in", m), true);  // SiLU(first half) * second
    ggml_tensor* y = ggml_add(c, apply_linear(ctx, "attn_out", a), apply_linear(ctx, "mlp_out", mlp));

    ggml_tensor* out = nullptr;
    o = 0;
    for (size_t s = 0; s < mods.size(); ++s) {
        const int64_t n = segment_lengths[s];
        // One gate value per channel, shaped [hidden, 1] so that the multiplication broadcasts it
        // over the segment's n tokens.
        ggml_tensor* gate = ggml_reshape_2d(c, mods[s].gate, hidden, 1);
        // The residual is taken from x itself, not from the normalised copy, so a gate of zero
        // passes the segment through unchanged.
        ggml_tensor* part =
            ggml_add(c, token_rows(c, x, o, n), ggml_mul(c, ggml_cont(c, token_rows(c, y, o, n)), gate));
        out = out == nullptr ? part : ggml_ext_concat(c, out, part, 1, ctx->cpu_gemm);
        o += n;
    }
    // Also catches wrong lengths: the reshape needs exactly hidden * L elements.
    return ggml_reshape_3d(c, out, hidden, L, 1);
}

// Registers the modules under keys that forward rebuilds from the same pieces. The reference
// modules are created even though a call may carry no reference.
Model::Model(const Flux3Config& config_in) : config(config_in) {
    const Flux3Config& c = config;
    // Building from a refused configuration could divide by a head count of zero in Block, so
    // blocks stays empty instead.
    if (!check_flux3_config(c).empty()) {
        return;  // a refused record builds nothing
    }
    blocks["txt_in"] = std::make_shared<Linear>(c.context_dim, c.hidden_size, false);
    blocks["time_in"] = std::make_shared<tavrin::flux::MLPEmbedder>(256, c.hidden_size, false);
    if (c.flow_map) {
        blocks["ref_time_in"] = std::make_shared<tavrin::flux::MLPEmbedder>(256, c.hidden_size, false);
    }
    for (const char* seg : kSegments) {
        const std::string s = seg;
        blocks["early_stream_modulations." + s] =
            std::make_shared<tavrin::flux::Modulation>(c.hidden_size, false, false);
        blocks["single_stream_modulations." + s] =
            std::make_shared<tavrin::flux::Modulation>(c.hidden_size, false, false);
        // Each segment gets its own stack of the same depth: a depth of 8 makes 24 blocks over the
        // three segments.
        for (int32_t j = 0; j < c.depth; ++j) {
            const std::string name = s == "txt" ? "txt_mode_blocks." + std::to_string(j)
                                                : "content_mode_blocks." + s + "." + std::to_string(j);
            blocks[name] = std::make_shared<Block>(c.hidden_size, c.mlp_hidden_dim, c.num_heads);
        }
        // Text enters through txt_in, which has a different input width; image and reference
        // tokens each have their own embedding.
        if (s != "txt") {
            blocks["emb_in." + s] = std::make_shared<Linear>(c.in_channels, c.hidden_size, false);
        }
    }
    for (int32_t i = 0; i < c.single_depth; ++i) {
        blocks["single_blocks." + std::to_string(i)] =
            std::make_shared<Block>(c.hidden_size, c.mlp_hidden_dim, c.num_heads);
    }
    blocks["final_layer.image"] =
        std::make_shared<tavrin::flux::LastLayer>(c.hidden_size, 1, c.in_channels, false, false, 0);
}

// Takes the noisy latent x [W, H, C, 1], text, optional reference tokens and a rotary table
// covering all tokens in segment order. ref_tokens may be null; target_timestep must be set for a
// flow map and is ignored otherwise. Returns the result for the tokens of x, folded back to its
// width and height.
ggml_tensor* Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* text, ggml_tensor* ref_tokens,
                            ggml_tensor* timesteps, ggml_tensor* zero_timestep, ggml_tensor* target_timestep,
                            ggml_tensor* pe) {
    ggml_context* g = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1];
    auto embed = [&](const char* name, ggml_tensor* t) {
        return as<tavrin::flux::MLPEmbedder>(blocks[name])
            ->forward(ctx, ggml_ext_timestep_embedding(g, t, 256, 10000, 1000.0f));
    };
    ggml_tensor* temb = embed("time_in", timesteps);
    // Same weights as above but for the second timestep input, which conditions the segments that
    // are not being denoised.
    ggml_tensor* temb0 = embed("time_in", zero_timestep);
    if (config.flow_map) {
        GGML_ASSERT(target_timestep != nullptr);
        ggml_tensor* r = embed("ref_time_in", target_timestep);
        // The target embedding is added to both conditionings, so it reaches the reference and
        // text segments too.
        temb = ggml_add(g, temb, r);
        temb0 = ggml_add(g, temb0, r);
    }

    struct Segment {
        std::string name;
        ggml_tensor* tokens;
    };
    // The image has to come first: index 0 picks its conditioning below, and its tokens are later
    // cut out from offset 0. The rest must match the order in which build_graph records positions.
    std::vector<Segment> segments = {{"image", dit_patchify(g, x, 1, 1, true)}};  // [C, W * H, 1]
    if (ref_tokens != nullptr) {
        segments.push_back({"image_cond", ref_tokens});
    }
    segments.push_back({"txt", text});

    std::vector<tavrin::flux::ModulationOut> single_mods;
    std::vector<int64_t> lengths;
    ggml_tensor* seq = nullptr;
    int64_t o = 0;
    for (size_t k = 0; k < segments.size(); ++k) {
        const std::string& s = segments[k].name;
        ggml_tensor* cond = k == 0 ? temb : temb0;
        // Both modulations come from the segment's own conditioning: early serves all of its
        // separate blocks, while the other is stored for the shared blocks after joining.
        const tavrin::flux::ModulationOut early =
            as<tavrin::flux::Modulation>(blocks["early_stream_modulations." + s])->forward(ctx, cond)[0];
        single_mods.push_back(
            as<tavrin::flux::Modulation>(blocks["single_stream_modulations." + s])->forward(ctx, cond)[0]);
        const int64_t n = segments[k].tokens->ne[1];
        lengths.push_back(n);
        ggml_tensor* h = as<Linear>(blocks[s == "txt" ? "txt_in" : "emb_in." + s])->forward(ctx, segments[k].tokens);
        // Cuts out the rotary entries of this segment. With a 64 x 64 latent and one 32 x 32
        // reference, the image starts at 0, the reference at 4096 and the text at 4096 + 1024 =
        // 5120.
        ggml_tensor* pe_s = ggml_view_4d(g, pe, pe->ne[0], pe->ne[1], pe->ne[2], n, pe->nb[1], pe->nb[2], pe->nb[3],
                                         (size_t)o * pe->nb[3]);
        for (int32_t j = 0; j < config.depth; ++j) {
            const std::string name = s == "txt" ? "txt_mode_blocks." + std::to_string(j)
                                                : "content_mode_blocks." + s + "." + std::to_string(j);
            // A list of one modulation and one length keeps attention inside the segment; segments
            // first see each other in the shared blocks.
            h = as<Block>(blocks[name])->forward(ctx, h, pe_s, {early}, {n});
        }
        seq = seq == nullptr ? h : ggml_ext_concat(g, seq, h, 1, ctx->cpu_gemm);
        o += n;
    }
    for (int32_t i = 0; i < config.single_depth; ++i) {
        // The joined sequence uses the full rotary table, with modulation still chosen per segment
        // through the lengths.
        seq = as<Block>(blocks["single_blocks." + std::to_string(i)])->forward(ctx, seq, pe, single_mods, lengths);
    }
    // Drops reference and text tokens, which served as conditioning; lengths[0] is the W * H
    // tokens of x.
    ggml_tensor* img = ggml_view_3d(g, seq, seq->ne[0], lengths[0], 1, seq->nb[1], seq->nb[2], 0);
    ggml_tensor* y =
        as<tavrin::flux::LastLayer>(blocks["final_layer.image"])->forward(ctx, img, temb);  // [C, W * H, 1]
    return dit_unpatchify(g, y, H, W, 1, 1, true);
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {}  // namespace

Flux3Runner::Probed Flux3Runner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed p;
    p.config = probe_flux3_config(catalog, prefix, &p.error);
    return p;
}

Flux3Runner::Flux3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> manager)
    : Flux3Runner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// Uses the caller's configuration instead of probing the catalog, with an empty error to mark that
// no probe problem exists.
Flux3Runner::Flux3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         const Flux3Config& config_in, std::shared_ptr<DeviceResidencyManager> manager)
    : Flux3Runner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

Flux3Runner::Flux3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)), zero_timestep_(tavrin::Shape{1}) {
    // The callback returns the configuration's problem, or an empty string to accept it; the block
    // counts are logged just for an accepted one.
    build_network(tensor_storage_map, prefix, [this](const Flux3Config& c) {
        std::string problem = check_flux3_config(c);
        if (problem.empty()) {
            LOG_INFO("%s: %d mode blocks per segment, %d single blocks, %d heads%s", get_desc().c_str(), c.depth,
                     c.single_depth, c.num_heads, c.flow_map ? ", flow map" : "");
        }
        return problem;
    });
}

// Unpacks the generic parameters for the typed overload. Each test runs only while no earlier
// error exists, so the first cause is the one logged, and the pointers are dereferenced after the
// early return. A failure gives an empty tensor.
tavrin::Tensor<float> Flux3Runner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_diffusion_inputs(params);
    const Flux3Extra* extra = diffusion_extra<Flux3Extra>(params);
    if (error.empty() && extra == nullptr) {
        error = "the call carries another family's record, not Flux.3's";
    }
    if (error.empty() && params.context == nullptr) {
        error = "a text context is required";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    // A missing target becomes an empty tensor here, which check_inputs refuses for a flow map and
    // accepts for other models.
    return compute(n_threads, *params.x, *params.timesteps, *params.context, enabled_ref_latents(params),
                   tensor_or_empty(extra->target_timestep));
}

// Returns the first reason the call cannot run, or an empty string. Whether the network was built
// is asked first, because the later tests compare against its configuration.
std::string Flux3Runner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                      const tavrin::Tensor<float>& context,
                                      const std::vector<tavrin::Tensor<float>>& refs,
                                      const tavrin::Tensor<float>& target_timestep) const {
    auto n = [](int64_t v) { return std::to_string(v); };
    if (std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (refs.size() > kMaxReferences) {
        return "FLUX.3 supports at most 10 reference images";
    }
    std::string problem = latent_problem(x, config.in_channels);
    if (problem.empty()) {
        problem = timestep_problem(timesteps);
    }
    if (problem.empty()) {
        problem = context_problem(context, config.context_dim);
    }
    if (!problem.empty()) {
        return problem;
    }
    // References may differ from x and from each other in width and height; the channel count and
    // a batch of one are what must match.
    for (const auto& ref : refs) {
        const auto re = ggml_extents(ref);
        if (!has_rank(ref) || re[2] != config.in_channels || re[3] != 1) {
            return "a reference latent " + shape_text(re) + " is not one latent of " + n(config.in_channels) +
                   " channels";
        }
    }
    if (config.flow_map && (!has_rank(target_timestep) || target_timestep.numel() != 1)) {
        return "this flow-map model needs the target timestep of the step, and the call carries " +
               std::string(target_timestep.empty() ? "none" : "more than one");
    }
    return "";
}

tavrin::Tensor<float> Flux3Runner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                           const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                           const std::vector<tavrin::Tensor<float>>& refs,
                                           const tavrin::Tensor<float>& target_timestep) {
    // The lambda captures the arguments by reference, so it must run before this call returns.
    return run_checked(n_threads, check_inputs(x, timesteps, context, refs, target_timestep), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context, refs, target_timestep); });
}

// Creates the inputs and records a position for every token in the order forward joins them: x,
// each reference, text. The token count, the ids and the rotary table must all cover the same
// total.
ggml_cgraph* Flux3Runner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                      const tavrin::Tensor<float>& context,
                                      const std::vector<tavrin::Tensor<float>>& refs,
                                      const tavrin::Tensor<float>& target_timestep) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);           // F32 [W, H, C, 1]
    ggml_tensor* text_t = make_input_tensor(context);  // F32 [context_dim, L_txt, 1]

    RopeEmbedding record;
    record.batch_size = 1;
    add_image_positions(record, x_t->ne[0], x_t->ne[1], 0.0f);
    ggml_tensor* ref_tokens = nullptr;
    for (size_t i = 0; i < refs.size(); ++i) {
        ggml_tensor* r = make_input_tensor(refs[i]);  // F32 [W_r, H_r, C, 1]
        // References get -1, -2 and so on, apart from the image at 0 and the text, which counts
        // upwards from 0 on the same axis.
        add_image_positions(record, r->ne[0], r->ne[1], -(float)(i + 1));
        ggml_tensor* tokens = dit_patchify(g, r, 1, 1, true);  // [C, W_r * H_r, 1]
        // All references form one segment, so they share blocks and modulation and attend to each
        // other there.
        ref_tokens = ref_tokens == nullptr ? tokens : ggml_ext_concat(g, ref_tokens, tokens, 1, cpu_gemm_usable());
    }
    // Text moves along the fourth axis alone and adds no region, as wrapping concerns image rows
    // and columns.
    for (int64_t i = 0; i < text_t->ne[1]; ++i) {
        record.ids.push_back({0.0f, 0.0f, 0.0f, (float)i});
    }
    record.positions.token_count += (uint64_t)text_t->ne[1];
    record.values = tavrin::rope::embed_nd(record.ids, 1, std::vector<float>(kRopeAxes, kRopeTheta),
                                           std::vector<int>(kRopeAxes, kRopeAxisDim), 0, &record.frequencies);
    // Held in members so that they outlast this function, which returns before the graph is
    // computed.
    ids_ = record.ids;
    rope_table_ = tavrin::rope::apply_circular_regions(*this, record);
    ggml_tensor* pe = rotary_input(rope_table_, kRopeAxes * kRopeAxisDim);  // F32 [2, 2, 64, tokens]

    ggml_tensor* t_t = make_input_tensor(timesteps);
    ggml_tensor* zero_t = make_input_tensor(zero_timestep_);
    // Created just for a flow map, since forward does not read it otherwise.
    ggml_tensor* target_t = config.flow_map ? make_input_tensor(target_timestep) : nullptr;
    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = network_->forward(&rc, x_t, text_t, ref_tokens, t_t, zero_t, target_t, pe);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::flux3

// Returns an empty string on success. With neither a schedule nor a target the call still passes
// here, and check_inputs later refuses it if the model is a flow map.
std::string fill_flux3_call(const DiffusionCallInputs& inputs, DiffusionParams& params) {
    // A run with a schedule that lacks the level the step jumps to fails that step.
    if (inputs.sigmas != nullptr && inputs.step_target == nullptr) {
        return step_target_problem("the Flux.3 target", inputs);
    }
    // Flux3Runner::compute looks for this record type and rejects a call that lacks it, so it is
    // stored even when the target is null.
    params.extra.emplace<Flux3Extra>().target_timestep = inputs.step_target;
    return {};
}
