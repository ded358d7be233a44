/*
 * Turns a weight catalog into a sized PixArt transformer and runs single-latent prediction passes
 * through it as a ggml graph. Probing fills a configuration from tensor shapes, model arguments
 * then adjust it, and both the runner and its network are built from that one record before the
 * stored weights are checked against the tensors created. A compute call validates its inputs,
 * then builds a graph: patches plus positions, the chain of blocks, the final projection, and a
 * crop back to the latent's size and channels. The patch grid is worked out in two places that
 * must agree, and no graph is built unless initialisation succeeded.
 */
#include "model/diffusion/pixart.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::pixart {

namespace {

// Node capacity handed to new_graph_custom. Every transformer block adds its own nodes, so a
// deeper network or extra operations per block use up more of this budget.
constexpr size_t kGraphNodes = 20480;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::modulate;
using tavrin::graph_prelude::n;

// table [hidden, k] (any stored type) + e -> k chunks [hidden, 1, B]. e is [k * hidden, B] (one
// row per chunk) or [hidden, B] (added to every row).
std::vector<ggml_tensor*> table_chunks(ggml_context* c, ggml_tensor* table, ggml_tensor* e, int k) {
    const int64_t hidden = table->ne[0], B = e->ne[1];
    // The table keeps whatever type it was created with, so it is converted here and the sum below
    // is done in F32.
    if (table->type != GGML_TYPE_F32) {
        table = ggml_cast(c, table, GGML_TYPE_F32);
    }
    // The row count tells the two forms of e apart. With hidden 1152, the shared projection of
    // 6912 values becomes 6 rows, while the bare timestep embedding of 1152 becomes 1 row and is
    // repeated below to match k.
    e = ggml_reshape_3d(c, e, hidden, e->ne[0] / hidden, B);
    if (e->ne[1] != k) {
        e = ggml_repeat(c, e, ggml_new_tensor_3d(c, GGML_TYPE_F32, hidden, k, B));
    }
    // The trailing size of 1 lets one learned table broadcast over the batch.
    ggml_tensor* sum = ggml_add(c, e, ggml_reshape_3d(c, table, hidden, k, 1));
    // Flattening rows end to end makes a cut along dimension 0 return whole rows: 6 x 1152 values
    // split six ways give row 0, row 1 and so on, in table order. Callers index the result by that
    // order.
    std::vector<ggml_tensor*> out = ggml_ext_chunk(c, ggml_reshape_2d(c, ggml_cont(c, sum), hidden * k, B), k, 0);
    for (ggml_tensor*& t : out) {
        // The middle size of 1 lets each vector broadcast over the N tokens of a [hidden, N, B]
        // tensor.
        t = ggml_reshape_3d(c, t, hidden, 1, B);
    }
    return out;
}

// Findings that can be settled only once the whole catalog has been walked, since the sizes they
// depend on may come from a later entry. A final_rows of -1 means no final linear was seen, and
// problem keeps the first complaint.
struct ProbeNotes {
    int64_t final_rows = -1;
    std::string final_name;
    int32_t blocks = 0;
    std::string problem;
};

// Reads sizes from one tensor, matched by its name below the prefix and its number of dimensions.
// A known name with another rank is passed over, so the field keeps its default. ggml lists the
// innermost dimension first, so a linear weight is [inputs, outputs].
void probe_one(PixArtConfig& c, ProbeNotes& notes, const std::string& name, const std::string& rest,
               const TensorStorage& ts) {
    const int64_t* ne = ts.ne;
    if (rest == "x_embedder.proj.weight" && ts.n_dims == 4) {
        // A convolution kernel is [width, height, in, out]: a shape of [2, 2, 4, 1152] gives patch
        // 2, 4 latent channels and width 1152.
        c.patch_size = ne[0];
        c.in_channels = ne[2];
        c.hidden_size = ne[3];
        if (ne[0] != ne[1] && notes.problem.empty()) {
            notes.problem = "the weight " + name + " has a " + n(ne[0]) + "x" + n(ne[1]) +
                            " kernel; the patch embedding needs a square one";
        }
    } else if (rest == "final_layer.linear.weight" && ts.n_dims == 2) {
        notes.final_rows = ne[1];
        notes.final_name = name;
    } else if (rest == "y_embedder.y_proj.fc1.weight" && ts.n_dims == 2) {
        c.caption_channels = ne[0];
    } else if (rest == "blocks.0.cross_attn.kv_linear.weight" && ts.n_dims == 2) {
        c.cross_attention_dim = ne[0];
    } else if (rest == "blocks.0.mlp.fc1.weight" && ts.n_dims == 2) {
        c.mlp_hidden_size = ne[1];
    }
    // The block 0 weights matched above also reach this point, so they count towards the depth as
    // well.
    if (!tavrin::starts_with(rest, "blocks.")) {
        return;
    }
    const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(rest, "blocks.");
    if (!at.error.empty()) {
        if (notes.problem.empty()) {
            notes.problem = at.error;
        }
    } else if (at.found) {
        // Depth is the highest index plus one, not a count of the blocks seen: names for blocks 0
        // and 27 alone still give 28.
        notes.blocks = std::max(notes.blocks, at.index + 1);
    }
}

// The output channels from the final linear's rows, or why they describe no PixArt network.
void settle_outputs(PixArtConfig& c, ProbeNotes& notes) {
    // Without a final linear, the default number of output channels stands.
    if (notes.final_rows < 0) {
        return;
    }
    // The lower bound of 1 keeps a zero patch size from causing a division by zero below.
    const int64_t area = std::max<int64_t>(c.patch_size, 1) * std::max<int64_t>(c.patch_size, 1);
    c.out_channels = notes.final_rows / area;
    const bool whole = notes.final_rows % area == 0;
    // With patch 2 and 4 latent channels, 32 rows give 32 / 4 = 8 channels, twice the input, and
    // pass. 30 rows leave a remainder of 2 and are refused.
    if (notes.problem.empty() && (!whole || (c.out_channels != c.in_channels && c.out_channels != 2 * c.in_channels))) {
        notes.problem = "the weight " + notes.final_name + " has " + n(notes.final_rows) + " outputs; a patch of " +
                        n(c.patch_size) + "x" + n(c.patch_size) + " needs " + n(area * c.in_channels) + " or " +
                        n(2 * area * c.in_channels) + " for " + n(c.in_channels) + " latent channels";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

PixArtConfig probe_pixart_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    PixArtConfig c;
    ProbeNotes notes;
    // The dot stops a prefix such as "model" from also matching names that begin with "model2".
    const std::string scope = prefix + ".";
    bool micro_conditions = false;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, scope)) {
            continue;
        }
        const std::string rest = name.substr(scope.size());
        micro_conditions = micro_conditions || rest == "csize_embedder.mlp.0.weight";
        probe_one(c, notes, name, rest, ts);
    }
    // Has to follow the loop: it divides by the patch size and compares with the input channels,
    // and the final linear may be visited before the patch embedding that supplies both.
    settle_outputs(c, notes);
    if (micro_conditions) {
        LOG_WARN(
            "pixart: resolution/aspect-ratio micro conditions are not supported; output may differ from the "
            "reference");
    }
    // A catalog with no block names under the prefix keeps the default depth instead of describing
    // a network with none.
    if (notes.blocks > 0) {
        c.depth = notes.blocks;
        LOG_VERBOSE("pixart: layers = %d, hidden_size = %lld", c.depth, (long long)c.hidden_size);
    }
    if (error != nullptr) {
        *error = notes.problem;
    }
    return c;
}

void apply_pixart_model_args(PixArtConfig& config, const char* model_args) {
    if (model_args == nullptr || model_args[0] == '\0') {
        return;
    }
    for (const auto& [key, value] : tavrin::parse_key_value_args(model_args, "model arg")) {
        // Stays true for a key that neither branch takes, so arguments meant for other code pass
        // without a warning.
        bool ok = true;
        if (key == "pixart_pos_embed_base_size") {
            int v = 0;
            ok = tavrin::parse_strict_int(value, v) && v > 0;
            config.pos_embed_base_size = ok ? v : config.pos_embed_base_size;
        } else if (key == "pixart_interpolation_scale") {
            float v = 0.0f;
            // Infinity would pass the comparison with zero, so it is tested for separately; as a
            // divisor it would collapse all positions to 0.
            ok = tavrin::parse_strict_float(value, v) && std::isfinite(v) && v > 0.0f;
            config.interpolation_scale = ok ? v : config.interpolation_scale;
        }
        if (!ok) {
            LOG_WARN("ignoring invalid PixArt model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
}

std::vector<float> pixart_position_table(const PixArtConfig& config, int64_t gh, int64_t gw) {
    const int64_t hidden = config.hidden_size;
    // Clamping happens before the casts because a negative size converted to size_t would become
    // an enormous allocation.
    std::vector<float> pe((size_t)std::max<int64_t>(hidden, 0) * (size_t)std::max<int64_t>(gh * gw, 0), 0.0f);
    if (gh < 1 || gw < 1 || hidden < 4) {
        return pe;
    }
    // A quarter of the width goes to each of the four sine and cosine groups. If the width is not
    // a multiple of 4, some entries keep their zero: with hidden 6, A is 1 and half is 3, so
    // entries 2 and 5 are not written.
    const int64_t A = hidden / 4, half = hidden / 2;
    const float base = (float)config.pos_embed_base_size, scale = config.interpolation_scale;
    std::vector<float> omega((size_t)A);
    for (int64_t k = 0; k < A; ++k) {
        // Frequencies fall geometrically from 1 at k = 0 towards, but not reaching, 1/10000.
        omega[(size_t)k] = 1.0f / powf(10000.0f, (float)k / (float)A);
    }
    for (int64_t r = 0; r < gh; ++r) {
        // Dividing by grid / base makes grids of different sizes span the same range. With base 64
        // and scale 2, row 10 of 64 gives 10 / 1 / 2 = 5, and row 20 of 128 gives 20 / 2 / 2 = 5.
        const float ph = (float)r / ((float)gh / base) / scale;
        for (int64_t col = 0; col < gw; ++col) {
            const float pw = (float)col / ((float)gw / base) / scale;
            // Tokens run along a row of patches first. The table is added to the patch embeddings
            // element by element, so this order has to match theirs.
            float* row = pe.data() + (size_t)(col + gw * r) * (size_t)hidden;
            for (int64_t k = 0; k < A; ++k) {
                // The column position fills the first half of the entry and the row position the
                // second; swapping them would give the network transposed positions.
                row[k] = sinf(pw * omega[(size_t)k]);
                row[A + k] = cosf(pw * omega[(size_t)k]);
                row[half + k] = sinf(ph * omega[(size_t)k]);
                row[half + A + k] = cosf(ph * omega[(size_t)k]);
            }
        }
    }
    return pe;
}

// ---------------------------------------------------------------------------------------------
// Blocks

PixArtAttention::PixArtAttention(int64_t dim, int64_t num_heads, int64_t kv_dim, bool self_attention)
    : num_heads(num_heads), self_attention(self_attention) {
    // The map keys become parts of the weight names, so renaming one breaks the match with stored
    // weights. For self-attention kv_dim is not used, as queries, keys and values all come from
    // one projection of dim.
    if (self_attention) {
        blocks["qkv"] = std::make_shared<Linear>(dim, 3 * dim);
    } else {
        blocks["q_linear"] = std::make_shared<Linear>(dim, dim);
        blocks["kv_linear"] = std::make_shared<Linear>(kv_dim, 2 * dim);
    }
    blocks["proj"] = std::make_shared<Linear>(dim, dim);
}

// Both forms end up with q, k and v of width dim and share the attention call and the output
// projection. The self form does not read context, so its caller may pass null.
ggml_tensor* PixArtAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor *q, *k, *v;
    if (self_attention) {
        std::vector<ggml_tensor*> qkv = ggml_ext_chunk(c, as<Linear>(blocks["qkv"])->forward(ctx, x), 3, 0);
        q = qkv[0];
        k = qkv[1];
        v = qkv[2];
    } else {
        q = as<Linear>(blocks["q_linear"])->forward(ctx, x);
        std::vector<ggml_tensor*> kv = ggml_ext_chunk(c, as<Linear>(blocks["kv_linear"])->forward(ctx, context), 2, 0);
        k = kv[0];
        v = kv[1];
    }
    // The heads are split inside this call, which is why q, k and v are passed at full width.
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, false, ctx->flash_attn_enabled);
    return as<Linear>(blocks["proj"])->forward(ctx, a);
}

PixArtBlock::PixArtBlock(int64_t hidden_size, int64_t num_heads, int64_t cross_attention_dim, int64_t mlp_hidden_size)
    : hidden_size(hidden_size) {
    blocks["attn"] = std::make_shared<PixArtAttention>(hidden_size, num_heads, hidden_size, true);
    blocks["cross_attn"] = std::make_shared<PixArtAttention>(hidden_size, num_heads, cross_attention_dim, false);
    blocks["mlp"] = std::make_shared<Mlp>(hidden_size, mlp_hidden_size, hidden_size);  // "mlp.fc1", "mlp.fc2"
}

// The table's type comes from loadable_type and is not fixed to F32, which is why table_chunks
// converts it before adding.
void PixArtBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                              const std::string& prefix) {
    // F32 [hidden, 6]: shift, scale and gate of the attention, then of the feed-forward
    params["scale_shift_table"] = ggml_new_tensor_2d(
        ctx, loadable_type(tensor_storage_map, prefix + "scale_shift_table", GGML_TYPE_F32), hidden_size, 6);
}

// Three residual steps run in a fixed order, each reading the result of the one before. The six
// vectors m are shift, scale and gate for self-attention (0 to 2), then the same for the
// feed-forward (3 to 5).
ggml_tensor* PixArtBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t6, ggml_tensor* y,
                                  ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const std::vector<ggml_tensor*> m = table_chunks(c, params["scale_shift_table"], t6, 6);
    // This normalisation has no learned weights; the shift and scale passed to modulate take that
    // role.
    auto norm = [&](ggml_tensor* t) { return ggml_norm(c, t, 1e-6f); };
    ggml_tensor* a =
        as<PixArtAttention>(blocks["attn"])->forward(ctx, modulate(c, norm(x), m[0], m[1]), nullptr, nullptr);
    x = ggml_add(c, x, ggml_mul(c, a, m[2]));
    // The caption step takes x without normalisation or modulation and adds its result without a
    // gate, unlike the steps on either side.
    x = ggml_add(c, x, as<PixArtAttention>(blocks["cross_attn"])->forward(ctx, x, y, mask));
    ggml_tensor* f = as<Mlp>(blocks["mlp"])->forward(ctx, modulate(c, norm(x), m[3], m[4]));
    return ggml_add(c, x, ggml_mul(c, f, m[5]));
}

// ---------------------------------------------------------------------------------------------
// Network

PixArtModel::PixArtModel(const PixArtConfig& config_in) : config(config_in) {
    const PixArtConfig& c = config;
    const int p = (int)c.patch_size;
    blocks["x_embedder"] = std::make_shared<PatchEmbed>(p, c.in_channels, c.hidden_size, true, true, true);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(c.hidden_size, 256);
    // Six vectors of the hidden width for each timestep, computed once and shared by all blocks.
    // The index 1 belongs to the weight name; the activation before it is applied in forward and
    // has no entry here.
    blocks["t_block.1"] = std::make_shared<Linear>(c.hidden_size, 6 * c.hidden_size);
    // The output width must equal the one the blocks were given for their kv_linear inputs, hence
    // cross_attention_dim and not hidden_size.
    blocks["y_embedder.y_proj"] = std::make_shared<Mlp>(c.caption_channels, c.hidden_size, c.cross_attention_dim);
    for (int32_t i = 0; i < c.depth; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<PixArtBlock>(c.hidden_size, c.num_heads, c.cross_attention_dim, c.mlp_hidden_size);
    }
    blocks["final_layer.norm_final"] = std::make_shared<LayerNorm>(c.hidden_size, 1e-6f, false);
    // Each token yields a full patch of output: 2 * 2 * 8 = 32 values with the defaults, the same
    // relation settle_outputs inverts when probing.
    blocks["final_layer.linear"] = std::make_shared<Linear>(c.hidden_size, (int64_t)p * p * c.out_channels);
}

// The final layer has no block type of its own, so its table belongs to the model and carries the
// "final_layer." part in its key.
void PixArtModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                              const std::string& prefix) {
    // F32 [hidden, 2]: shift and scale of the final layer
    params["final_layer.scale_shift_table"] = ggml_new_tensor_2d(
        ctx, loadable_type(tensor_storage_map, prefix + "final_layer.scale_shift_table", GGML_TYPE_F32),
        config.hidden_size, 2);
}

// The embedding has a single row of hidden values, so table_chunks adds it to both the shift row
// and the scale row.
ggml_tensor* PixArtModel::final_layer(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* temb) {
    ggml_context* c = ctx->ctx;
    // Driven by the timestep embedding itself, not its six-way projection.
    const std::vector<ggml_tensor*> m = table_chunks(c, params["final_layer.scale_shift_table"], temb, 2);
    ggml_tensor* h = as<LayerNorm>(blocks["final_layer.norm_final"])->forward(ctx, tokens);
    return as<Linear>(blocks["final_layer.linear"])->forward(ctx, modulate(c, h, m[0], m[1]));
}

ggml_tensor* PixArtModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                  ggml_tensor* pos, ggml_tensor* mask) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* g = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1];
    const int p = (int)config.patch_size;
    // Rounds up to whole patches: a width of 65 with patch 2 gives 33 columns. pos must hold
    // exactly h * w tokens, so build_graph has to use the same rounding.
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;

    ggml_tensor* tokens = as<PatchEmbed>(blocks["x_embedder"])->forward(ctx, x);  // [hidden, h * w, 1]
    tokens = ggml_add(g, tokens, pos);
    ggml_tensor* temb = as<TimestepEmbedder>(blocks["t_embedder"])->forward(ctx, timesteps);  // [hidden, 1]
    // The activation applies only to the input of the shared projection; temb itself stays as it
    // was for the final layer.
    ggml_tensor* t6 = as<Linear>(blocks["t_block.1"])->forward(ctx, ggml_silu(g, temb));      // [6 * hidden, 1]
    ggml_tensor* yc = as<Mlp>(blocks["y_embedder.y_proj"])->forward(ctx, context);            // [cross, T, 1]
    // The four marked tensors are the prelude results that later stages read: the blocks take
    // tokens, yc and t6, and the final layer takes temb. A new value passed from here to a later
    // stage belongs in this group.
    cut::mark_graph_cut(tokens, "pixart.prelude", "h");
    cut::mark_graph_cut(yc, "pixart.prelude", "y");
    cut::mark_graph_cut(t6, "pixart.prelude", "t6");
    cut::mark_graph_cut(temb, "pixart.prelude", "temb");

    for (int32_t i = 0; i < config.depth; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        tokens = as<PixArtBlock>(blocks[name])->forward(ctx, tokens, t6, yc, mask);
        cut::mark_graph_cut(tokens, "pixart." + name, "h");
    }
    ggml_tensor* out = final_layer(ctx, tokens, temb);  // [p * p * out_channels, h * w, 1]
    out = dit_unpatchify(g, out, h, w, p, p, false);    // [w * p, h * p, out_channels, 1]
    // Removes the padding from the rounding up: 33 columns of patch 2 unfold to 66 pixels, cut
    // back to 65. Dimension 1 is height and dimension 0 is width.
    out = ggml_ext_slice(g, out, 1, 0, H);
    return ggml_ext_slice(g, out, 0, 0, W);
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

using namespace tavrin::diffusion_inputs;

// Why the record describes no network this code builds, or empty.
std::string config_problem(const PixArtConfig& c) {
    // The head count is tested before the remainder, which would otherwise divide by zero. A width
    // below 4 would also leave the position table without a single frequency.
    if (c.hidden_size < 4 || c.num_heads < 1 || c.hidden_size % c.num_heads != 0) {
        return "a width of " + n(c.hidden_size) + " does not split into " + n(c.num_heads) + " heads";
    }
    // There must be at least as many output channels as input channels because the runner slices
    // the first in_channels from the result. A depth of 0 is accepted.
    if (c.patch_size < 1 || c.in_channels < 1 || c.out_channels < c.in_channels || c.caption_channels < 1 ||
        c.cross_attention_dim < 1 || c.mlp_hidden_size < 1 || c.depth < 0) {
        return "the sizes (patch " + n(c.patch_size) + ", channels " + n(c.in_channels) + " -> " + n(c.out_channels) +
               ", caption " + n(c.caption_channels) + ") describe no network";
    }
    return "";
}

}  // namespace

PixArtRunner::Probed PixArtRunner::probe(const TensorStorageMap& catalog, const std::string& prefix,
                                         const char* model_args) {
    Probed p;
    p.config = probe_pixart_config(catalog, prefix, &p.error);
    apply_pixart_model_args(p.config, model_args);
    // A problem found while probing names the weight at fault, so it takes precedence over this
    // general check of the sizes.
    if (p.error.empty()) {
        p.error = config_problem(p.config);
    }
    // The runner constructs its model in the initializer list, before its body looks at the error,
    // so a rejected record must already be cheap to construct.
    if (!p.error.empty()) {
        p.config.depth = 0;  // nothing to allocate for a network that is not built
    }
    return p;
}

PixArtRunner::PixArtRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager,
                           const char* model_args)
    : PixArtRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix, model_args),
                   std::move(manager)) {}

PixArtRunner::PixArtRunner(ggml_backend_t backend, const std::string& prefix, const PixArtConfig& config_in,
                           std::shared_ptr<DeviceResidencyManager> manager)
    : PixArtRunner(backend, TensorStorageMap(), prefix, Probed{config_in, config_problem(config_in)},
                   std::move(manager)) {}

// Both public constructors end here. The runner and the model each hold their own copy of the
// configuration, and the model's is const, so changing the runner's later would put input checks
// and position tables out of step with the network.
PixArtRunner::PixArtRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, const Probed& probed,
                           std::shared_ptr<DeviceResidencyManager> manager)
    : DiffusionModelRunner(backend, prefix, std::move(manager)),
      config(probed.config),
      model(probed.config),
      init_error_(probed.error) {
    // Leaving early keeps init_ok_ at its initial false, and check_inputs then refuses every
    // request with the stored reason.
    if (!init_error_.empty()) {
        LOG_ERROR("%s: cannot build the network: %s", get_desc().c_str(), init_error_.c_str());
        return;
    }
    init_ok_ = model.init(get_params_ctx(), tensor_storage_map, prefix);
    if (!init_ok_) {
        init_error_ = "a weight of the checkpoint cannot be used (see the log)";
        return;
    }
    // Lists the tensors the network created under their full names, so they can be compared with
    // what the catalog holds.
    std::map<std::string, ggml_tensor*> params;
    model.get_param_tensors(params, prefix);
    init_error_ = tavrin::network_weights::problem(tensor_storage_map, params, {prefix});
    if (!init_error_.empty()) {
        // Initialisation had already set this to true, so a mismatch found afterwards has to take
        // it back.
        init_ok_ = false;
        LOG_ERROR("%s: cannot build the network: %s", get_desc().c_str(), init_error_.c_str());
    }
}

void PixArtRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    model.get_param_tensors(tensors, prefix);
}

tavrin::Tensor<float> PixArtRunner::compute(int n_threads, const DiffusionParams& params) {
    // Has to come first because x and timesteps are dereferenced below. The context and y go
    // through tensor_or_empty instead and are judged by check_inputs.
    const std::string error = missing_diffusion_inputs(params);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context), tensor_or_empty(params.y));
}

std::string PixArtRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                       const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y) const {
    if (!init_ok_) {
        return "the network was not built: " + init_error_;
    }
    // The rank is checked before ggml_extents is asked for the latent's sizes. The checks that
    // follow each run only if the previous one found nothing, so the first problem is the one
    // reported.
    if (!has_rank(x)) {
        return "the latent must have 1 to 5 dimensions";
    }
    std::vector<int64_t> ce;
    std::string problem = single_latent_problem(ggml_extents(x), config.in_channels);
    if (problem.empty()) {
        problem = timestep_problem(timesteps);
    }
    if (problem.empty()) {
        problem = context_problem(context, config.caption_channels, "", &ce);
    }
    if (!problem.empty()) {
        return problem;
    }
    // ce was filled by the context check, and ce[1] is the number of caption tokens; it can be
    // read here because any earlier problem has already returned. An empty y means no mask, while
    // 120 values for 300 tokens are refused.
    if (!y.empty() && (size_t)y.numel() != (size_t)ce[1]) {
        return "the caption mask has " + n((int64_t)y.numel()) + " values for " + n(ce[1]) + " caption tokens";
    }
    return "";
}

tavrin::Tensor<float> PixArtRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                            const tavrin::Tensor<float>& timesteps,
                                            const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y) {
    const std::string error = check_inputs(x, timesteps, context, y);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    // The graph is built inside this call through the lambda, which captures the inputs by
    // reference, so they must stay alive until it returns.
    auto result = GGMLRunner::compute([&]() { return build_graph(x, timesteps, context, y); }, n_threads, false);
    return take_output_tensor(std::move(result), (size_t)x.dim());
}

ggml_cgraph* PixArtRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                       const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);          // F32 [W, H, C, 1]
    ggml_tensor* t_t = make_input_tensor(timesteps);  // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);  // F32 [caption, T, 1]
    ggml_tensor* mask = nullptr;
    if (!y.empty()) {
        mask = make_input_tensor(y);
        // Keys lie along dimension 0; the sizes of 1 let the same mask apply to every query and
        // head.
        mask = ggml_reshape_4d(g, mask, ggml_nelements(mask), 1, 1, 1);  // F32 [T, 1, 1, 1], additive
    }
    const int64_t p = config.patch_size;
    // Same rounding as in the network's forward: a 65 x 64 latent with patch 2 gives gw = 33 and
    // gh = 32, so 1056 position tokens.
    const int64_t gh = (x_t->ne[1] + p - 1) / p, gw = (x_t->ne[0] + p - 1) / p;
    // Stored in a member because the input tensor is given a pointer to this data and the graph
    // runs after this method has returned. Reassigning the vector before then would leave that
    // pointer dangling.
    pe_vec = pixart_position_table(config, gh, gw);
    ggml_tensor* pos = ggml_new_tensor_3d(g, GGML_TYPE_F32, config.hidden_size, gh * gw, 1);
    set_backend_tensor_data(pos, pe_vec.data());  // F32 [hidden, gh * gw, 1]

    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = model.forward(&rc, x_t, t_t, context_t, pos, mask);  // [W, H, out_channels, 1]
    // Keeps the leading channels, 4 of 8 with the defaults, and drops the rest. When the network
    // predicts just in_channels, the slice covers everything.
    out = ggml_ext_slice(g, out, 2, 0, config.in_channels);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::pixart
