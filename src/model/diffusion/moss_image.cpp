/*
 * Builds and runs the graph that turns one noisy latent, one time value and a set of text features
 * into the network's prediction for that step. compute checks the inputs, then GGMLRunner::compute
 * calls build_graph, which uploads positions and time features and hands over to Model::forward.
 * References take one of two routes there: a second token stream runs beside the joint one and
 * leaves its keys and values in the runner cache, or those entries are read back. build_graph
 * records which route it took in last_built_refs_, and compute ties the entries to their digest
 * after the run has succeeded.
 */
#include "model/diffusion/moss_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::moss_image {

namespace {

using namespace tavrin::diffusion_inputs;

// Node capacity given to new_graph_custom. A ggml graph does not grow, so the layers of both
// streams, the modulation and the cached copies have to fit together.
constexpr size_t kGraphNodes = 65536;
constexpr float kEps = 1e-6f;
// build_graph passes this prefix to Model::forward and has_cached_reference_kv looks entries up
// with it, so both sides have to use the same constant.
constexpr const char* kCachePrefix = "moss_image.ref";

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;

// The layer index after "layers." at the start of `rest`: leading decimal digits, bounded.
// Empty on success; otherwise the reason, naming the weight.
std::string read_layer_index(const std::string& rest, const std::string& name, int64_t* index) {
    // The prefix is skipped without being tested, so the caller must have matched "layers." first.
    // What follows the digits is not looked at: "layers.7.q_norm.weight" gives 7.
    const size_t start = std::strlen("layers.");
    size_t i = start;
    int64_t value = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        value = value * 10 + (rest[i] - '0');
        // Tested after each digit, so a long run of digits is refused before the value can
        // overflow. With the limit at 1024, "layers.1023" passes and "layers.10240" already stops
        // at its fourth digit.
        if (value >= tavrin::kMaxWeightBlockIndex) {
            return "the weight " + name + " has a layer index of " + n(tavrin::kMaxWeightBlockIndex) + " or more";
        }
        ++i;
    }
    if (i == start) {
        return "the weight " + name + " has a layer index that is not a decimal number";
    }
    *index = value;
    return "";
}

// F32 [dim, 1, 1] views stay [dim, 1, 1]; the modulation chunks are cut contiguous.
ggml_tensor* chunk(ggml_context* c, ggml_tensor* m, int64_t dim, int64_t i) {
    // Chunk i covers elements i * dim up to (i + 1) * dim of the first axis: with dim 3072, chunk
    // 2 is 6144 to 9215.
    return ggml_ext_slice(c, m, 0, i * dim, (i + 1) * dim, true);
}

// FNV-1a over the references' shapes and values.
uint64_t digest_of(const std::vector<tavrin::Tensor<float>>& refs) {
    uint64_t h = 1469598103934665603ull;
    // The hash state is carried from one call to the next, so the order of the calls below is part
    // of the digest.
    auto mix = [&h](const void* data, size_t bytes) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < bytes; ++i) {
            h = (h ^ p[i]) * 1099511628211ull;
        }
    };
    // The count, and below it each rank and shape, are mixed in ahead of the values, so the same
    // floats arranged differently, say 32 x 64 instead of 64 x 32, give another digest.
    const uint64_t count = refs.size();
    mix(&count, sizeof(count));
    for (const tavrin::Tensor<float>& r : refs) {
        const uint64_t rank = r.shape().size();
        mix(&rank, sizeof(rank));
        for (int64_t e : r.shape()) {
            mix(&e, sizeof(e));
        }
        // Compares bit patterns, not numbers: 0.0 and -0.0 hash differently. The cost of such a
        // difference is a rebuild of the reference entries.
        mix(r.data(), r.numel() * sizeof(float));
    }
    return h;
}

}  // namespace

// Model::forward stores and fetches under this name and has_cached_reference_kv tests for it, e.g.
// "moss_image.ref.7.k". A change of format has to stay in this one place.
std::string reference_cache_name(const std::string& cache_prefix, int64_t layer, const char* kv) {
    return cache_prefix + "." + std::to_string(layer) + "." + kv;
}

// ---------------------------------------------------------------------------------------------
// Configuration

MOSSImageConfig probe_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    MOSSImageConfig c;
    int64_t layers = 0;
    std::string problem;
    // The dot is part of the match, so a prefix "model" does not pick up weights under "model2.".
    const std::string head = prefix.empty() ? "" : prefix + ".";
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, head)) {
            continue;
        }
        const std::string rest = name.substr(head.size());
        // ggml lists the input width of a linear weight first: ne[0] is what the layer reads and
        // ne[1] what it produces. That is why ffn_dim comes from ne[0] of the projection that
        // leads back down to dim.
        const int64_t* ne = ts.ne;
        if (rest == "video_embedder.weight" && ts.n_dims == 2) {
            c.channels = ne[0];
            c.dim = ne[1];
        } else if (rest == "text_embedder.proj.weight" && ts.n_dims == 2) {
            c.text_dim = ne[0];
        } else if (rest == "layers.0.proj.ffn_down.weight" && ts.n_dims == 2) {
            c.ffn_dim = ne[0];
        } else if (rest == "layers.0.q_norm.weight" && ts.n_dims == 1) {
            c.head_dim = ne[0];
        } else if (rest == "time_embedding.0.weight" && ts.n_dims == 2) {
            c.time_freq_dim = ne[0];
        }
        if (tavrin::starts_with(rest, "layers.")) {
            int64_t index = 0;
            const std::string why = read_layer_index(rest, name, &index);
            if (!why.empty()) {
                // The first problem met is kept and the scan goes on, so the record is still
                // filled from the remaining weights.
                if (problem.empty()) {
                    problem = why;
                }
            } else {
                // Indices start at 0, so a highest index of 41 means 42 layers. A gap in the
                // numbering does not lower the result.
                layers = std::max(layers, index + 1);
            }
        }
    }
    if (layers != 0) {
        c.depth = layers;
        LOG_VERBOSE("moss_image: dim = %lld, ffn_dim = %lld, depth = %lld, head_dim = %lld", (long long)c.dim,
                    (long long)c.ffn_dim, (long long)c.depth, (long long)c.head_dim);
    }
    if (error != nullptr) {
        *error = problem;
    }
    return c;
}

// The positive-size loop must stay first, because the tests after it divide by head_dim.
std::string check_config(const MOSSImageConfig& c) {
    const struct {
        const char* name;
        int64_t value;
    } sizes[] = {
        {"dim", c.dim},           {"ffn_dim", c.ffn_dim}, {"text_dim", c.text_dim},          {"channels", c.channels},
        {"head_dim", c.head_dim}, {"depth", c.depth},     {"time_freq_dim", c.time_freq_dim}};
    for (const auto& s : sizes) {
        if (s.value < 1) {
            return std::string("the ") + s.name + " of " + n(s.value) + " is not a positive size";
        }
    }
    // With the defaults, 3072 / 128 gives 24 heads.
    if (c.dim % c.head_dim != 0) {
        return "the width " + n(c.dim) + " does not split into heads of " + n(c.head_dim);
    }
    // build_pe gives each axis head_dim / 4 channels, and rotation works on pairs of channels. 128
    // gives 32 per axis; 12 would divide by four but leave 3, which cannot be paired.
    if (c.head_dim % 8 != 0) {
        return "heads of " + n(c.head_dim) + " do not split into four rotary axes of even width";
    }
    // Also covers a record made by the caller, which has not been through read_layer_index. An
    // index of 1023 passes there, but the depth of 1024 it leads to is refused here.
    if (c.depth >= tavrin::kMaxWeightBlockIndex) {
        return "a depth of " + n(c.depth) + " layers is more than this build takes (" +
               n(tavrin::kMaxWeightBlockIndex - 1) + ")";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Blocks

TextBlock::TextBlock(const MOSSImageConfig& config_in) : config(config_in) {
    const int64_t dim = config.dim;
    blocks["norm1"] = std::make_shared<RMSNorm>(dim, kEps);
    blocks["norm2"] = std::make_shared<RMSNorm>(dim, kEps);
    blocks["q_norm"] = std::make_shared<RMSNorm>(config.head_dim, kEps);
    blocks["k_norm"] = std::make_shared<RMSNorm>(config.head_dim, kEps);
    blocks["qkv"] = std::make_shared<Linear>(dim, 3 * dim, true);
    blocks["proj"] = std::make_shared<Linear>(dim, dim, true);
    blocks["ffn_up"] = std::make_shared<Linear>(dim, config.ffn_dim, true);
    blocks["ffn_gate"] = std::make_shared<Linear>(dim, config.ffn_dim, true);
    blocks["ffn_down"] = std::make_shared<Linear>(config.ffn_dim, dim, true);
}

// Pre-norm residual block: attention first, then the feed-forward on the updated x. q, k and v
// come from one projection of width 3 dim. Batch items share the same pe.
ggml_tensor* TextBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int64_t dim = config.dim, hd = config.head_dim, heads = config.heads();
    const int64_t T = x->ne[1], B = x->ne[2];
    ggml_tensor* h = as<Linear>(blocks["qkv"])->forward(ctx, as<RMSNorm>(blocks["norm1"])->forward(ctx, x));
    // Cuts one third of the projection and splits it into heads. The slice is made contiguous
    // because ggml_reshape_4d needs contiguous data.
    auto third = [&](int64_t i) {
        return ggml_reshape_4d(c, ggml_ext_slice(c, h, 0, i * dim, (i + 1) * dim, true), hd, heads, T, B);
    };
    ggml_tensor* q = as<RMSNorm>(blocks["q_norm"])->forward(ctx, third(0));
    ggml_tensor* k = as<RMSNorm>(blocks["k_norm"])->forward(ctx, third(1));
    ggml_tensor* v = third(2);                        // [hd, heads, T, B]
    // Rotation moves the heads behind the tokens, while v keeps [hd, heads, T, B]; the attention
    // call below takes the two layouts as they are.
    q = tavrin::rope::apply_rope(ctx, q, pe, false);  // [hd, T, heads B]
    k = tavrin::rope::apply_rope(ctx, k, pe, false);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
    x = ggml_add(c, x, as<Linear>(blocks["proj"])->forward(ctx, a));

    h = as<RMSNorm>(blocks["norm2"])->forward(ctx, x);
    ggml_tensor* u = as<Linear>(blocks["ffn_up"])->forward(ctx, h);
    ggml_tensor* g = as<Linear>(blocks["ffn_gate"])->forward(ctx, h);
    // The gate factor stays below 4 for large g and fades to 0 for very negative g. For g = 2:
    // tanh(0.5) = 0.462, times 4 is 1.848, times sigmoid(2) = 0.881 gives about 1.63.
    ggml_tensor* s = ggml_mul(c, ggml_scale(c, ggml_tanh(c, ggml_scale(c, g, 0.25f)), 4.0f), ggml_sigmoid(c, g));
    // Nearly u for small values and held within 25 either way: u = 50 gives 25 * tanh(2), about
    // 24.1.
    ggml_tensor* r = ggml_scale(c, ggml_tanh(c, ggml_scale(c, u, 0.04f)), 25.0f);
    return ggml_add(c, x, as<Linear>(blocks["ffn_down"])->forward(ctx, ggml_mul(c, s, r)));
}

Block::Block(const MOSSImageConfig& config_in) : config(config_in) {
    const int64_t dim = config.dim;
    blocks["norm1"] = std::make_shared<RMSNorm>(dim, kEps);
    blocks["norm2"] = std::make_shared<RMSNorm>(dim, kEps);
    blocks["q_norm"] = std::make_shared<RMSNorm>(config.head_dim, kEps);
    blocks["k_norm"] = std::make_shared<RMSNorm>(config.head_dim, kEps);
    // Keys are parts of the stored weight names (probe_config looks for
    // "layers.0.proj.ffn_down.weight"), so a key cannot be renamed without the weight no longer
    // matching.
    blocks["proj.qkv"] = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["proj.o"] = std::make_shared<Linear>(dim, dim, false);
    // Up and gate come from one projection, 2 * 8192 = 16384 wide by default. ggml_situ has to
    // bring that back to ffn_dim, the input width of proj.ffn_down.
    blocks["proj.ffn_up_gate"] = std::make_shared<Linear>(dim, 2 * config.ffn_dim, false);
    blocks["proj.ffn_down"] = std::make_shared<Linear>(config.ffn_dim, dim, false);
}

// Uses rms_norm(x) * weight * (1 + c) = rms_norm(x) * ((1 + c) * weight): the bracket does not
// depend on x, so it can be computed once per graph. With c = 0.5 and a weight of 2 the folded
// scale is 3.
ggml_tensor* Block::fold_norm_scale(GGMLRunnerContext* ctx, const std::string& norm, ggml_tensor* c) {
    ggml_tensor* w = as<RMSNorm>(blocks[norm])->get_weight(ctx);  // F32 [dim]
    return ggml_mul(ctx->ctx, ggml_scale_bias(ctx->ctx, c, 1.0f, 1.0f), w);
}

ggml_tensor* Block::modulated_norm(GGMLRunnerContext* ctx, const std::string& norm, ggml_tensor* x, ggml_tensor* scale,
                                   ggml_tensor* shift) {
    ggml_context* c = ctx->ctx;
    // Calls the bare norm rather than the child's forward, because `scale` already holds the
    // weight; the child would apply it a second time.
    ggml_tensor* y = ggml_rms_norm(c, x, as<RMSNorm>(blocks[norm])->eps);
    return ggml_add(c, ggml_mul(c, y, scale), shift);
}

// First half of a joint layer, kept apart from attention_ffn so that Model::forward can take the
// reference keys and values out between the two halves.
Block::QKV Block::project_qkv(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const SharedModulation& mod,
                              const LayerScales& scales) {
    ggml_context* c = ctx->ctx;
    const int64_t dim = config.dim, hd = config.head_dim, heads = config.heads();
    ggml_tensor* y = modulated_norm(ctx, "norm1", x, scales.norm1_scale, mod.shift_msa);
    ggml_tensor* h = as<Linear>(blocks["proj.qkv"])->forward(ctx, y);  // [3 dim, N, B]
    // Splits the projection into heads without copying: the offset picks q, k or v, and the token
    // stride stays that of the full 3 dim row. With dim 3072 and hd 128, head j of token n of k
    // starts at element 9216 n + 3072 + 128 j. The view therefore has gaps between tokens.
    auto view = [&](int64_t third) {
        return ggml_view_4d(c, h, hd, heads, h->ne[1], h->ne[2], ggml_element_size(h) * hd, h->nb[1], h->nb[2],
                            (size_t)(third * dim) * ggml_element_size(h));
    };
    QKV out;
    out.q = tavrin::rope::apply_rope(ctx, as<RMSNorm>(blocks["q_norm"])->forward(ctx, view(0)), pe, false);
    out.k = tavrin::rope::apply_rope(ctx, as<RMSNorm>(blocks["k_norm"])->forward(ctx, view(1)), pe, false);
    out.v = view(2);
    return out;
}

// k and v may hold more tokens than q; the result has the length of q, so x can be added to it.
ggml_tensor* Block::attention_ffn(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* q, ggml_tensor* k,
                                  ggml_tensor* v, const SharedModulation& mod, const LayerScales& scales) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, config.heads(), nullptr, true, ctx->flash_attn_enabled, 1.0f);
    // A gate of 0 leaves x as it was. The norm below reads the sum, so the attention residual has
    // to be added before the feed-forward is built.
    x = ggml_add(c, x, ggml_mul(c, as<Linear>(blocks["proj.o"])->forward(ctx, a), mod.gate_msa));
    ggml_tensor* h = modulated_norm(ctx, "norm2", x, scales.norm2_scale, mod.shift_mlp);
    ggml_tensor* f = as<Linear>(blocks["proj.ffn_up_gate"])->forward(ctx, h);  // [2 ffn, N, B]: up, then gate
    f = as<Linear>(blocks["proj.ffn_down"])->forward(ctx, ggml_situ(c, f, ctx->cpu_gemm));
    return ggml_add(c, x, ggml_mul(c, f, mod.gate_mlp));
}

ggml_tensor* Block::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const SharedModulation& mod,
                            const LayerScales& scales, ggml_tensor* ref_k, ggml_tensor* ref_v) {
    GGML_ASSERT((ref_k == nullptr) == (ref_v == nullptr));
    ggml_context* c = ctx->ctx;
    QKV p = project_qkv(ctx, x, pe, mod, scales);
    if (ref_k != nullptr) {
        // Both sides of a concat need one type, hence the cast. Tokens lie on axis 1 in k but on
        // axis 2 in v. q is not extended: with 4096 image, 77 text and 4096 reference tokens, 4173
        // queries look at 8269 keys, and 4173 tokens come out.
        p.k = ggml_ext_concat(c, ggml_cast(c, p.k, ref_k->type), ref_k, 1, ctx->cpu_gemm);  // [hd, N + Nr, heads]
        p.v = ggml_ext_concat(c, ggml_cast(c, p.v, ref_v->type), ref_v, 2, ctx->cpu_gemm);  // [hd, heads, N + Nr, 1]
    }
    return attention_ffn(ctx, x, p.q, p.k, p.v, mod, scales);
}

// ---------------------------------------------------------------------------------------------
// Network

Model::Model(const MOSSImageConfig& config_in) : config(config_in) {
    const MOSSImageConfig& c = config;
    if (!check_config(c).empty()) {
        return;  // a refused record builds nothing
    }
    blocks["video_embedder"] = std::make_shared<Linear>(c.channels, c.dim, true);
    blocks["text_embedder.proj"] = std::make_shared<Linear>(c.text_dim, c.dim, true);
    for (int i = 0; i < 2; ++i) {
        blocks["text_embedder.blocks." + std::to_string(i)] = std::make_shared<TextBlock>(c);
    }
    blocks["time_embedding.0"] = std::make_shared<Linear>(c.time_freq_dim, c.dim, true);
    blocks["time_embedding.2"] = std::make_shared<Linear>(c.dim, c.dim, true);
    // These widths have to agree with the cuts made elsewhere: six chunks in build_modulation, and
    // shift then scale for the head at the end of Model::forward.
    blocks["shared_block_modulation"] = std::make_shared<Linear>(c.dim, 6 * c.dim, true);
    blocks["video_head_modulation"] = std::make_shared<Linear>(c.dim, 2 * c.dim, true);
    for (int64_t i = 0; i < c.depth; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<Block>(c);
    }
    blocks["final_norm_video"] = std::make_shared<RMSNorm>(c.dim, kEps);
    blocks["final_linear_video"] = std::make_shared<Linear>(c.dim, c.channels, false);
}

Block* Model::layer(int64_t i) {
    // at() throws for an index outside the depth, where operator[] would insert an empty child and
    // return null.
    return as<Block>(blocks.at("layers." + std::to_string(i)));
}

void Model::build_modulation(GGMLRunnerContext* ctx, ggml_tensor* m, SharedModulation& mod,
                             std::vector<LayerScales>& scales) {
    ggml_context* c = ctx->ctx;
    const int64_t dim = config.dim;
    // The order of these pointers is the order of the chunks inside m; swapping two of them
    // silently swaps their roles.
    ggml_tensor** chunks[6] = {&mod.shift_msa, &mod.scale_msa, &mod.gate_msa,
                               &mod.shift_mlp, &mod.scale_mlp, &mod.gate_mlp};
    for (int64_t i = 0; i < 6; ++i) {
        *chunks[i] = chunk(c, m, dim, i);
        // Collected so that forward can place them ahead of the layers. With 42 layers one call
        // adds 6 + 2 * 42 = 90 tensors, and a graph that builds the reference stream makes two
        // calls.
        modulation_tensors.push_back(*chunks[i]);
    }
    scales.assign((size_t)config.depth, LayerScales{});
    for (int64_t i = 0; i < config.depth; ++i) {
        Block* L = layer(i);
        scales[(size_t)i].norm1_scale = L->fold_norm_scale(ctx, "norm1", mod.scale_msa);
        scales[(size_t)i].norm2_scale = L->fold_norm_scale(ctx, "norm2", mod.scale_mlp);
        modulation_tensors.push_back(scales[(size_t)i].norm1_scale);
        modulation_tensors.push_back(scales[(size_t)i].norm2_scale);
    }
}

ggml_tensor* Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* time_input, ggml_tensor* text,
                            ggml_tensor* pe, const std::vector<int>& skip_layers, const ReferenceInputs& refs) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    // With patch 1 each latent cell is a token: a 64 x 64 latent gives N = 4096.
    const int64_t W = x->ne[0], H = x->ne[1], N = W * H, T = text->ne[1];
    auto linear = [&](const char* name, ggml_tensor* t) { return as<Linear>(blocks[name])->forward(ctx, t); };
    auto embed_time = [&](ggml_tensor* features) {
        return linear("time_embedding.2", ggml_silu(c, linear("time_embedding.0", features)));  // [dim, 1, 1]
    };

    // Image tokens, row by row, column fastest; text tokens refined on their own rope rows.
    ggml_tensor* img = linear("video_embedder", dit_patchify(c, x, 1, 1, false));  // [dim, N, 1]
    ggml_tensor* txt = linear("text_embedder.proj", text);                         // [dim, T, 1]
    // pe holds the image rows first, so the text rows start at N: 4096 to 4172 for a 64 x 64
    // latent and 77 text tokens. The refiner thus uses the same text positions as the joint
    // layers.
    ggml_tensor* pe_text = ggml_ext_slice(c, pe, 3, N, N + T, true);
    for (int i = 0; i < 2; ++i) {
        txt = as<TextBlock>(blocks["text_embedder.blocks." + std::to_string(i)])->forward(ctx, txt, pe_text);
    }
    ggml_tensor* e = embed_time(time_input);
    ggml_tensor* head = linear("video_head_modulation", e);           // [2 dim, 1, 1]
    // Image before text, matching main_positions and the final slice that keeps the first N
    // tokens. Changing the order here means changing all three.
    ggml_tensor* h = ggml_ext_concat(c, img, txt, 1, ctx->cpu_gemm);  // [dim, N + T, 1]
    ggml_set_name(h, "moss_image.tokens");

    // The list outlives one graph while its tensors belong to that graph, so pointers from the
    // previous build must go before new ones are added.
    modulation_tensors.clear();
    SharedModulation mod;
    std::vector<LayerScales> scales;
    build_modulation(ctx, linear("shared_block_modulation", e), mod, scales);

    // The reference stream, modulated as at t = 0.
    ggml_tensor* r = nullptr;
    SharedModulation mod_ref;
    std::vector<LayerScales> scales_ref;
    if (!refs.latents.empty()) {
        for (ggml_tensor* latent : refs.latents) {
            ggml_tensor* tokens = dit_patchify(c, latent, 1, 1, false);  // [channels, Wk Hk, 1]
            // Joined in the order of refs.latents, which must be the order reference_positions
            // used, since the rows of refs.pe are matched to tokens by place. Latents of 4 x 4 and
            // 2 x 6 give 16 + 12 = 28 tokens.
            r = r == nullptr ? tokens : ggml_ext_concat(c, r, tokens, 1, ctx->cpu_gemm);
        }
        r = linear("video_embedder", r);  // [dim, Nr, 1]
        build_modulation(ctx, linear("shared_block_modulation", embed_time(refs.time_input)), mod_ref, scales_ref);
    }
    // Expanding them here puts their nodes before layer 0. Otherwise each would enter the graph
    // with the first layer that uses it, inside that layer's cut group.
    if (ctx->gf != nullptr) {
        for (ggml_tensor* t : modulation_tensors) {
            ggml_build_forward_expand(ctx->gf, t);
        }
    }

    for (int64_t i = 0; i < config.depth; ++i) {
        Block* L = layer(i);
        const std::string group = "moss_image.layers." + std::to_string(i);
        ggml_tensor* rk = nullptr;
        ggml_tensor* rv = nullptr;
        if (r != nullptr) {
            // Taken from the reference stream as it enters layer i, before the update below, just
            // as the joint tokens of this layer are projected from their own input.
            Block::QKV p = L->project_qkv(ctx, r, refs.pe, mod_ref, scales_ref[(size_t)i]);
            // The casts also give k and v storage of their own, which matters for v: p.v is a view
            // with gaps into the projection. The reference stream attends to these same F16
            // copies.
            rk = ggml_cast(c, p.k, GGML_TYPE_F16);  // [hd, Nr, heads]
            rv = ggml_cast(c, p.v, GGML_TYPE_F16);  // [hd, heads, Nr, 1]
            cut::mark_graph_cut(rk, group, "ref_k");
            cut::mark_graph_cut(rv, group, "ref_v");
            if (ctx->cache_tensor) {
                ctx->cache_tensor(reference_cache_name(refs.cache_prefix, i, "k"), rk);
                ctx->cache_tensor(reference_cache_name(refs.cache_prefix, i, "v"), rv);
            }
            // Nothing reads the reference stream after the last layer, so its final attention and
            // feed-forward are not built: 42 layers need 42 key and value pairs but 41 updates.
            if (i + 1 < config.depth) {
                r = L->attention_ffn(ctx, r, p.q, rk, rv, mod_ref, scales_ref[(size_t)i]);
                cut::mark_graph_cut(r, group, "ref");
            }
        } else if (!refs.cache_prefix.empty()) {
            // A prefix without latents means an earlier graph stored the entries. With neither, rk
            // and rv stay null and the layer attends to the joint tokens alone.
            GGML_ASSERT(ctx->get_cached_tensor);
            rk = ctx->get_cached_tensor(reference_cache_name(refs.cache_prefix, i, "k"));
            rv = ctx->get_cached_tensor(reference_cache_name(refs.cache_prefix, i, "v"));
            GGML_ASSERT(rk != nullptr && rv != nullptr);
        }
        // Tested after the reference part on purpose: a skipped layer leaves the joint tokens
        // unchanged but still supplies its reference entries and moves the reference stream on, so
        // the layers behind it see the same references either way.
        if (std::find(skip_layers.begin(), skip_layers.end(), (int)i) != skip_layers.end()) {
            continue;
        }
        h = L->forward(ctx, h, pe, mod, scales[(size_t)i], rk, rv);
        cut::mark_graph_cut(h, group, "x");
    }

    // Head: the image tokens only.
    ggml_tensor* o = ggml_ext_slice(c, h, 1, 0, N, true);
    // Here the child norm runs with its own weight; the head's scale has nothing folded in.
    o = as<RMSNorm>(blocks["final_norm_video"])->forward(ctx, o);
    ggml_tensor* shift = ggml_ext_slice(c, head, 0, 0, config.dim, true);
    ggml_tensor* scale = ggml_ext_slice(c, head, 0, config.dim, 2 * config.dim, true);
    // o + o * scale + shift equals (1 + scale) * o + shift: o = 2, scale = 0.5 and shift = 0.1
    // give 3.1.
    ggml_tensor* y = linear("final_linear_video", ggml_add(c, ggml_add(c, o, ggml_mul(c, o, scale)), shift));
    return dit_unpatchify(c, y, H, W, 1, 1, false);  // [W, H, channels, 1]
}

// ---------------------------------------------------------------------------------------------
// Runner

MOSSImageRunner::Probed MOSSImageRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed d;
    d.config = probe_config(catalog, prefix, &d.error);
    return d;
}

MOSSImageRunner::MOSSImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : MOSSImageRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

MOSSImageRunner::MOSSImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const MOSSImageConfig& config_in,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : MOSSImageRunner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

// Both public constructors end here. A probed record can bring an error found in the weight names,
// while a caller's record arrives with an empty one.
MOSSImageRunner::MOSSImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const Probed& probed,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    build_network(tensor_storage_map, prefix, check_config);
}

bool MOSSImageRunner::has_cached_reference_kv() {
    if (!init_ok_) {
        return false;
    }
    const tavrin::RunnerCache& cache = runner_cache();
    for (int64_t i = 0; i < config.depth; ++i) {
        // One absent key or value counts as a miss for the whole set, because the reference stream
        // is built from layer 0 on and cannot be resumed in the middle.
        if (cache.get(reference_cache_name(kCachePrefix, i, "k")) == nullptr ||
            cache.get(reference_cache_name(kCachePrefix, i, "v")) == nullptr) {
            return false;
        }
    }
    return true;
}

std::string MOSSImageRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context,
                                          const std::vector<tavrin::Tensor<float>>& refs) const {
    // Comes first because the later tests compare against config, which means little when the
    // network was refused.
    if (!init_ok_) {
        return "the network was not built: " + init_error_;
    }
    if (!has_rank(x) || !has_rank(timesteps) || !has_rank(context)) {
        return "MOSS-Image requires latents, timesteps and text features";
    }
    for (const tavrin::Tensor<float>& r : refs) {
        const auto& s = r.shape();
        // The shape is width, height, channels, and the element count forces further dimensions to
        // 1: {64, 64, 128, 1} holds 524288 values and passes, {64, 64, 128, 2} does not.
        if (r.empty() || s.size() < 3 || s.size() > 5 || s[2] != config.channels ||
            (int64_t)r.numel() != s[0] * s[1] * config.channels) {
            return "MOSS-Image reference latents must be single packed " + n(config.channels) + "-channel latents";
        }
    }
    if (const std::string problem = single_latent_problem(ggml_extents(x), config.channels); !problem.empty()) {
        return problem;
    }
    const auto ce = ggml_extents(context);
    // ce[1], the number of text tokens, is left free; it becomes T in build_graph.
    if (ce[0] != config.text_dim || ce[2] != 1 || ce[3] != 1) {
        return "the text features " + shape_text(ce) + " do not fit: width " + n(config.text_dim) + ", one item";
    }
    return "";
}

void MOSSImageRunner::add_grid_positions(RopeEmbedding& e, int64_t h, int64_t w, float a0, float a1) {
    tavrin::rope::Region region;
    // Read before token_count grows below, so the region starts at the first token of this grid.
    // ids and token_count must advance together, or later regions would point at the wrong tokens.
    region.begin = e.positions.token_count;
    region.count = (uint64_t)(h * w);
    region.y_period = (float)h;
    region.x_period = (float)w;
    region.y_axis = 2;
    region.x_axis = 3;
    e.positions.regions.push_back(region);
    e.positions.token_count += (uint64_t)(h * w);
    // Centres the grid on 0: four rows become -1.5, -0.5, 0.5, 1.5 and three become -1, 0, 1.
    const float row0 = (float)(h - 1) / 2.0f, col0 = (float)(w - 1) / 2.0f;
    for (int64_t i = 0; i < h * w; ++i) {
        // Column runs fastest, as in the patchified tokens. In a 4 x 4 grid, i = 5 is row 1,
        // column 1, so it lands at (-0.5, -0.5).
        e.ids.push_back({a0, a1, (float)(i / w) - row0, (float)(i % w) - col0});
    }
}

std::vector<float> MOSSImageRunner::time_features(double t, int64_t dim) {
    // Starts zeroed: an odd dim leaves its last element at 0, a dim of 1 gives a single 0, and a
    // negative one an empty vector.
    std::vector<float> out((size_t)std::max<int64_t>(dim, 0), 0.0f);
    const int64_t half = dim / 2;
    if (dim < 2) {
        return out;
    }
    for (int64_t i = 0; i < half; ++i) {
        // Frequencies fall from 1 at i = 0 to about 0.000107 at i = 127 for dim 256. At t = 0 the
        // first half is all 1 and the second all 0.
        const double f = std::pow(10000.0, -(double)i / (double)half);
        out[(size_t)i] = (float)std::cos(t * f);
        out[(size_t)(half + i)] = (float)std::sin(t * f);
    }
    return out;
}

RopeEmbedding MOSSImageRunner::main_positions(int64_t W, int64_t H, int64_t T) {
    RopeEmbedding e;
    e.batch_size = 1;
    e.layout = 0;
    // T on the second axis puts the image just past the text, whose tokens take 0 to T - 1 there.
    // This call already counts the H * W tokens, so only T is added below.
    add_grid_positions(e, H, W, 0.0f, (float)T);
    for (int64_t i = 0; i < T; ++i) {
        e.ids.push_back({0.0f, (float)i, 0.0f, 0.0f});
    }
    e.positions.token_count += (uint64_t)T;
    return e;
}

RopeEmbedding MOSSImageRunner::reference_positions(const std::vector<tavrin::Tensor<float>>& refs) {
    RopeEmbedding e;
    e.batch_size = 1;
    e.layout = 0;
    for (size_t k = 0; k < refs.size(); ++k) {
        // The first axis tells references apart from each other and from the main tokens, which
        // sit at 0. Shapes store width first, so height is shape()[1].
        add_grid_positions(e, refs[k].shape()[1], refs[k].shape()[0], (float)(k + 1), 0.0f);
    }
    return e;
}

ggml_tensor* MOSSImageRunner::build_pe(RopeEmbedding& e, std::vector<float>& host) {
    const int axis = (int)(config.head_dim / 4);
    // Four axes of head_dim / 4 channels fill the head, and each channel pair gets a 2 x 2 matrix.
    // With head_dim 128 that is 64 * 4 = 256 floats per token, the count asserted below.
    e.values = tavrin::rope::embed_nd(e.ids, 1, {10000.0f}, {axis, axis, axis, axis}, 0, &e.frequencies);
    // The values go into the caller's buffer, a runner member that is still there when the graph
    // runs. The main and reference streams pass different members, so the second call does not
    // overwrite the first.
    host = tavrin::rope::apply_circular_regions(*this, e);
    ggml_tensor* pe =
        ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, 2, 2, config.head_dim / 2, (int64_t)e.ids.size());
    GGML_ASSERT(host.size() == (size_t)ggml_nelements(pe));
    set_backend_tensor_data(pe, host.data());  // F32 [2, 2, head_dim / 2, tokens]
    return pe;
}

tavrin::Tensor<float> MOSSImageRunner::compute(int n_threads, const DiffusionParams& params) {
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr || params.context->empty()) {
        LOG_ERROR("MOSS-Image requires latents, timesteps and text features");
        return {};
    }
    if (const std::string missing = missing_diffusion_inputs(params); !missing.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), missing.c_str());
        return {};
    }
    // An empty list that outlives the call lets `refs` bind to an existing vector in both cases.
    static const std::vector<tavrin::Tensor<float>> no_refs;
    const std::vector<tavrin::Tensor<float>>& refs =
        params.ref_latents_enabled && params.ref_latents != nullptr ? *params.ref_latents : no_refs;
    const std::string error = check_inputs(*params.x, *params.timesteps, *params.context, refs);
    if (!error.empty()) {
        // The messages that name the family already (the missing inputs, the references) stand alone.
        if (tavrin::starts_with(error, get_desc())) {
            LOG_ERROR("%s", error.c_str());
        } else {
            LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        }
        return {};
    }
    std::vector<int> skip_layers;
    if (const MMDiTExtra* extra = diffusion_extra<MMDiTExtra>(params); extra != nullptr && extra->skip_layers) {
        skip_layers = *extra->skip_layers;
    }
    // The 0 for no references is not compared with anything, since build_graph tests for an empty
    // list first.
    const uint64_t digest = refs.empty() ? 0 : digest_of(refs);
    // Cleared before the run because build_graph may not be reached; a value left from the
    // previous call would then be read below.
    last_built_refs_ = false;
    last_read_refs_ = false;
    auto result = GGMLRunner::compute(
        [&]() { return build_graph(*params.x, *params.timesteps, *params.context, refs, digest, skip_layers); },
        n_threads, false);
    // The digest is recorded after success, and the cache is asked whether it really holds the
    // entries. If it does not, the flag stays false and the next call builds the stream again.
    if (result.has_value() && last_built_refs_) {
        ++reference_stream_builds_;
        cached_refs_digest_ = digest;
        cached_refs_valid_ = has_cached_reference_kv();
    }
    return take_output_tensor(std::move(result), (size_t)params.x->dim());
}

ggml_cgraph* MOSSImageRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context,
                                          const std::vector<tavrin::Tensor<float>>& refs, uint64_t refs_digest,
                                          const std::vector<int>& skip_layers) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);  // F32 [W, H, channels, 1]
    x_t = ggml_reshape_4d(g, x_t, x_t->ne[0], x_t->ne[1], x_t->ne[2], 1);
    ggml_tensor* text = make_input_tensor(context);  // F32 [text_dim, T, 1]
    text = ggml_reshape_3d(g, text, text->ne[0], text->ne[1], 1);
    GGML_ASSERT(x_t->ne[3] == 1 && x_t->ne[2] == config.channels && text->ne[0] == config.text_dim);
    const int64_t W = x_t->ne[0], H = x_t->ne[1], T = text->ne[1];

    RopeEmbedding main = main_positions(W, H, T);
    pe_ids_ = main.ids;
    ggml_tensor* pe = build_pe(main, pe_data_);  // F32 [2, 2, head_dim / 2, W H + T]

    // Element 0 sets the time for the whole graph, since one modulation serves all tokens of the
    // main stream.
    timestep_data_ = time_features((double)timesteps.data()[0], config.time_freq_dim);
    ggml_tensor* time_input = ggml_new_tensor_3d(g, GGML_TYPE_F32, config.time_freq_dim, 1, 1);
    set_backend_tensor_data(time_input, timestep_data_.data());

    // The hit test runs here, after the computation started the runner (which empties the cache of
    // an earlier generation): every layer's entries must be there, made from these references.
    ReferenceInputs ref_inputs;
    // Set on a hit as well as on a miss: with latents it names the entries to write, without them
    // it tells Model::forward to read.
    if (!refs.empty()) {
        ref_inputs.cache_prefix = kCachePrefix;
    }
    const bool cached =
        !refs.empty() && cached_refs_valid_ && cached_refs_digest_ == refs_digest && has_cached_reference_kv();
    ref_pe_ids_.clear();
    if (!refs.empty() && !cached) {
        // Cleared before the rebuild starts. If the run fails part way, the old digest must not
        // vouch for entries that may have been replaced.
        cached_refs_valid_ = false;
        RopeEmbedding ref_e = reference_positions(refs);
        ref_pe_ids_ = ref_e.ids;
        for (const tavrin::Tensor<float>& r : refs) {
            ggml_tensor* latent = make_input_tensor(r);  // F32 [Wk, Hk, channels, 1]
            ref_inputs.latents.push_back(ggml_reshape_4d(g, latent, r.shape()[0], r.shape()[1], config.channels, 1));
        }
        ref_inputs.pe = build_pe(ref_e, ref_pe_data_);
        // Time 0 makes these features the same at each step, which is what allows the reference
        // keys and values to be reused as the main time changes.
        ref_timestep_data_ = time_features(0.0, config.time_freq_dim);
        ref_inputs.time_input = ggml_new_tensor_3d(g, GGML_TYPE_F32, config.time_freq_dim, 1, 1);
        set_backend_tensor_data(ref_inputs.time_input, ref_timestep_data_.data());
    }
    last_built_refs_ = !ref_inputs.latents.empty();
    last_read_refs_ = cached;

    GGMLRunnerContext rc = get_context(gf);
    ggml_tensor* out = network_->forward(&rc, x_t, time_input, text, pe, skip_layers, ref_inputs);
    // Model::forward has already put the modulation nodes into gf; this adds what the output still
    // needs after them.
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::moss_image
