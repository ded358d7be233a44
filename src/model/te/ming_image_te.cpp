/*
 * Runs a prompt through a large language model, then turns its layer states into one conditioning
 * tensor by two routes: a smaller model between two projections for the learned queries, and a
 * norm with a projection for the prompt tokens. The runner is built from a record, probed from the
 * weight catalog or given by the caller, and refuses weights whose first two dimensions differ
 * from the model's. Each compute checks the ids, fills the host arrays and the causal mask, and
 * only then builds the graph, which reads those members. The row order of prompt, query start,
 * queries and query end is shared by the host inputs and the model's forward, so a change to one
 * must be made in both.
 */
#include "model/te/ming_image_te.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "ggml-tavrin-types.h"
#include "model/common/graph_prelude.h"

namespace tavrin::ming_image_te {

namespace {

// Node capacity of the one graph that holds both language models and the projections.
constexpr size_t kGraphNodes = 65536;
constexpr float kDirectNormEps = 1e-5f;
// Frequencies below this one of an odd index carry a query's own position.
constexpr int64_t kQueryFrequencyLimit = 24;
// Shifts the query indices so that they straddle the shared position n + 1: with 256 queries they
// run from n - 126 to n + 129.
constexpr int64_t kQueryPositionOffset = 127;

using tavrin::graph_prelude::as;

// Columns [begin, begin + count) of x [w, L, ...] as a 2-D view.
ggml_tensor* columns(ggml_context* c, ggml_tensor* x, int64_t begin, int64_t count) {
    // The result is a view on the memory of x, so no data is copied; the row stride is that of x,
    // and dimensions above the second are dropped.
    return ggml_view_2d(c, x, x->ne[0], count, x->nb[1], (size_t)begin * x->nb[1]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

MingImageTEConfig probe_ming_image_te_config(const TensorStorageMap& catalog, const std::string& prefix) {
    // Only the two model records and the three sizes are filled from the catalog; the query ids,
    // the direct layers and rope_base keep the defaults of the record.
    MingImageTEConfig p;
    const std::string backbone = prefix + ".backbone.";
    for (const auto& [name, ts] : catalog) {
        // Looked for before the probe, so that a file with integer experts gets this specific
        // message and not a general one about its configuration.
        if (tavrin::starts_with(name, backbone) && tavrin::contains(name, ".mlp.experts.") &&
            (ts.type == GGML_TYPE_I8 || ts.type == GGML_TYPE_I4)) {
            throw std::runtime_error(
                "Ming-Image INT8/W4A8 text encoder experts are not supported; use the BF16 text encoder");
        }
    }
    bool vision = false;
    p.backbone = tavrin::llm::probe_llm_config(catalog, backbone, tavrin::llm::LLMArch::BAILING_MOE, vision);
    // Reset so that the second probe starts from the same value, whatever the first one left in
    // the flag.
    vision = false;
    p.connector = tavrin::llm::probe_llm_config(catalog, prefix + ".connector.", tavrin::llm::LLMArch::QWEN2, vision);
    auto queries = catalog.find(prefix + ".query_tokens_dict.16x16");
    auto proj_out = catalog.find(prefix + ".proj_out.weight");
    auto direct = catalog.find(prefix + ".proj_directvlm.1.weight");
    if (queries == catalog.end() || proj_out == catalog.end() || direct == catalog.end()) {
        throw std::runtime_error("Ming-Image requires the learned queries, connector and both condition projections");
    }
    // ggml lists the input width of a linear weight first, so ne[1] is the output width of each
    // projection; for the query table it is the number of queries.
    p.queries = queries->second.ne[1];
    p.caption_dim = proj_out->second.ne[1];
    p.diffusion_dim = direct->second.ne[1];
    if (p.queries != 256 || p.backbone.num_layers != 20 || p.backbone.hidden_size != 2048 ||
        p.connector.num_layers != 28 || p.connector.hidden_size != 1536 || p.caption_dim != 2560 ||
        p.diffusion_dim != 3840) {
        throw std::runtime_error("unsupported Ming-Image text encoder configuration");
    }
    LOG_VERBOSE("ming_image_te: queries = %lld, caption_dim = %lld, diffusion_dim = %lld", (long long)p.queries,
                (long long)p.caption_dim, (long long)p.diffusion_dim);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Host inputs

int64_t rotary_pairs(const tavrin::llm::LLMConfig& backbone) {
    // The product is rounded before it is halved, so a float result just under a whole number does
    // not lose a pair. A head of 128 with a factor of 0.5 gives 64 rotated values and 32 pairs.
    return (int64_t)std::lround(backbone.head_dim * backbone.partial_rotary_factor) / 2;
}

// With n = 10 and 256 queries, the query start keeps 10 and the query end, index 267, gets 12. The
// first query, index 11, gets 11 on frequency 0, -116 on frequency 1 and 11 again on frequency 25.
// Positions may therefore be negative.
int64_t rotary_position(int64_t i, int64_t k, int64_t n, int64_t queries) {
    if (i <= n) {
        return i;  // prompt and query start
    }
    // The end token follows directly on n + 1, as if the whole run of queries took up a single
    // position.
    if (i == n + queries + 1) {
        return n + 2;  // query end
    }
    return (k % 2 == 1 && k < kQueryFrequencyLimit) ? i - kQueryPositionOffset : n + 1;
}

HostInputs build_host_inputs(const MingImageTEConfig& params, const std::vector<int>& prompt_ids) {
    HostInputs in;
    // For n = 10 and 256 queries g is 268: the query start sits at 10, the queries at 11 to 266
    // and the query end at 267.
    const int64_t n = (int64_t)prompt_ids.size(), q = params.queries, g = n + q + 2;
    in.ids.assign(prompt_ids.begin(), prompt_ids.end());
    in.ids.push_back(params.query_start_id);
    // These ids only hold the places of the queries; the model's forward replaces their embeddings
    // with the learned table.
    in.ids.insert(in.ids.end(), (size_t)q, params.query_id);
    in.ids.push_back(params.query_end_id);
    in.image_mask.assign((size_t)g, 0.0f);
    for (int64_t i = n + 1; i <= n + q; ++i) {
        in.image_mask[(size_t)i] = 1.0f;
    }
    in.pairs = rotary_pairs(params.backbone);
    const int64_t K = in.pairs;
    in.rope_cos.resize((size_t)(K * g));
    in.rope_sin.resize((size_t)(K * g));
    std::vector<double> inv_freq((size_t)K);
    for (int64_t k = 0; k < K; ++k) {
        // The exponent is k / K, computed in double because an integer division would give 0 for
        // every k. The first frequency is 1 and the later ones fall towards 1 / rope_base.
        inv_freq[(size_t)k] = 1.0 / std::pow((double)params.rope_base, (double)(2 * k) / (double)(2 * K));
    }
    for (int64_t i = 0; i < g; ++i) {
        for (int64_t k = 0; k < K; ++k) {
            const double angle = (double)rotary_position(i, k, n, q) * inv_freq[(size_t)k];
            // The pair index runs fastest, which matches the ggml shape [K, g] the graph gives
            // these tables. Only the finished cosine and sine are rounded to float.
            in.rope_cos[(size_t)(i * K + k)] = (float)std::cos(angle);
            in.rope_sin[(size_t)(i * K + k)] = (float)std::sin(angle);
        }
    }
    in.query_pos.resize((size_t)q);
    // The connector counts the queries from 0, whatever the length of the prompt before them.
    for (int64_t j = 0; j < q; ++j) {
        in.query_pos[(size_t)j] = (int32_t)j;
    }
    return in;
}

// ---------------------------------------------------------------------------------------------
// Model

ConnectorModel::ConnectorModel(const tavrin::llm::LLMConfig& params, std::string graph_cut_group)
    : tavrin::llm::TextModel(params, std::move(graph_cut_group)) {
    // The base constructor has to register its blocks first. Without this removal the token table
    // would remain one of the model's parameters, and the runner would demand its weight from the
    // files.
    blocks.erase("embed_tokens");
}

// The block names are also the weight names below the prefix, so renaming one breaks loading.
// Inside this constructor params is the argument and hides the block's parameter map of the same
// name, which init_params fills.
MingImageTextModel::MingImageTextModel(const MingImageTEConfig& params) : config(params) {
    const int64_t bh = params.backbone.hidden_size, ch = params.connector.hidden_size;
    blocks["backbone.model"] = std::make_shared<tavrin::llm::TextModel>(params.backbone, "ming_image.backbone");
    blocks["connector"] = std::make_shared<ConnectorModel>(params.connector, "ming_image.connector");
    blocks["proj_in"] = std::make_shared<Linear>(bh, ch, true);
    blocks["proj_out"] = std::make_shared<Linear>(ch, params.caption_dim, true);
    // The direct condition is normalised over three backbone states stacked along the features,
    // hence three times the backbone width.
    blocks["proj_directvlm.0"] = std::make_shared<RMSNorm>(3 * bh, kDirectNormEps);
    blocks["proj_directvlm.1"] = std::make_shared<Linear>(3 * bh, params.diffusion_dim, true);
}

// The query table belongs to no sub-block, so it is created here. Its type is F32 whatever the
// catalog holds.
void MingImageTextModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix) {
    (void)tensor_storage_map;
    // F32 [backbone width, queries]
    params["query_tokens_dict.16x16"] =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.backbone.hidden_size, config.queries);
}

ggml_tensor* MingImageTextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* mask,
                                         ggml_tensor* image_mask, ggml_tensor* rope_cos, ggml_tensor* rope_sin,
                                         ggml_tensor* query_pos, int64_t n) {
    ggml_context* c = ctx->ctx;
    const int64_t q = config.queries, g = n + q + 2, bh = config.backbone.hidden_size;
    auto* backbone = as<tavrin::llm::TextModel>(blocks["backbone.model"]);
    auto* connector = as<ConnectorModel>(blocks["connector"]);

    // All g ids are embedded, the query placeholders included; their columns are left out of the
    // concatenation below.
    ggml_tensor* e = backbone->embed(ctx, ids);  // [bh, g]
    e = ggml_reshape_2d(c, e, bh, g);
    ggml_tensor* queries = params["query_tokens_dict.16x16"];
    // ggml_concat needs both tensors to have the same type.
    if (queries->type != e->type) {
        queries = ggml_cast(c, queries, e->type);
    }
    // Columns 0 to n are the prompt and the query start; the learned queries come next, and the
    // last column, the query end, is added after them.
    ggml_tensor* x = ggml_concat(c, columns(c, e, 0, n + 1), queries, 1);
    x = ggml_concat(c, x, columns(c, e, g - 1, 1), 1);
    x = ggml_reshape_3d(c, x, bh, g, 1);

    // The set hands over the layers in ascending order, 5, 12 and 21 for a backbone of 20 layers,
    // where 21 stands for the final normalised state. The code below relies on three distinct
    // entries with the final state last: equal entries would collapse and the reshape to 3 bh
    // would fail.
    const std::set<int> picks = {config.direct_layer_a, config.direct_layer_b, (int)config.backbone.num_layers + 1};
    ggml_tensor* h3 = backbone->forward(ctx, x, nullptr, mask, picks, {}, nullptr, false, image_mask, rope_cos,
                                        rope_sin);  // [3 bh, g]
    h3 = ggml_reshape_2d(c, h3, 3 * bh, g);

    // Query condition: the final state at the query positions through the connector.
    ggml_tensor* qin =
        ggml_view_2d(c, h3, bh, q, h3->nb[1], (size_t)(n + 1) * h3->nb[1] + (size_t)(2 * bh) * h3->nb[0]);
    // The view skips n + 1 columns and the first two states of each, so for a width of 2048 it
    // starts at feature 4096. Its columns lie 3 bh apart in memory, and the copy packs them for
    // the projection.
    qin = ggml_cont(c, qin);
    qin = as<Linear>(blocks["proj_in"])->forward(ctx, qin);  // [ch, q]
    qin = ggml_reshape_3d(c, qin, qin->ne[0], q, 1);
    ggml_tensor* qc = connector->forward(ctx, qin, query_pos, nullptr, {}, {}, nullptr, false);
    qc = as<Linear>(blocks["proj_out"])->forward(ctx, qc);  // [caption_dim, q]
    qc = ggml_reshape_2d(c, qc, config.caption_dim, q);
    // ggml_pad appends zeros at the end of each column, 3840 - 2560 = 1280 of them in the released
    // sizes, so that both conditions have the same width for the concatenation along the tokens.
    ggml_tensor* out = ggml_pad(c, qc, (int)(config.diffusion_dim - config.caption_dim), 0, 0, 0);

    // Direct condition: the prompt columns of the three states.
    if (n > 0) {
        // An empty prompt skips this branch, and the output is then the query condition alone.
        // Otherwise the prompt columns come after the queries.
        ggml_tensor* d = ggml_cont(c, columns(c, h3, 0, n));
        d = as<RMSNorm>(blocks["proj_directvlm.0"])->forward(ctx, d);
        d = as<Linear>(blocks["proj_directvlm.1"])->forward(ctx, d);  // [diffusion_dim, n]
        out = ggml_concat(c, out, ggml_reshape_2d(c, d, config.diffusion_dim, n), 1);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Runner

MingImageTextRunner::MingImageTextRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                         const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : MingImageTextRunner(backend, tensor_storage_map, prefix, probe_ming_image_te_config(tensor_storage_map, prefix),
                          std::move(manager)) {}

MingImageTextRunner::MingImageTextRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                         const std::string& prefix, const MingImageTEConfig& params,
                                         std::shared_ptr<DeviceResidencyManager> manager)
    : GGMLRunner(backend, std::move(manager)), config(params), prefix_(prefix), model_(params) {
    // A caller's record does not pass through the probe, so the relations the graph depends on are
    // checked here: a diffusion_dim below caption_dim would make the padding negative, and the
    // rotated pairs must fit in a head.
    if (config.queries < 1 || config.caption_dim < 1 || config.diffusion_dim < config.caption_dim ||
        config.backbone.num_layers < 1 || config.connector.num_layers < 1 || rotary_pairs(config.backbone) < 1 ||
        2 * rotary_pairs(config.backbone) > config.backbone.head_dim) {
        throw std::runtime_error("unsupported Ming-Image text encoder configuration");
    }
    if (!model_.init(get_params_ctx(), tensor_storage_map, prefix_)) {
        throw std::runtime_error("Ming-Image text encoder weights do not fit the model (see the log)");
    }
    // Walks the parameters the model created, so a tensor found only in the files is no error. The
    // first two dimensions are compared, the type is not.
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors);
    for (const auto& [name, t] : tensors) {
        auto it = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            throw std::runtime_error("Ming-Image text encoder weight '" + name + "' is missing from the model files");
        }
        if (it->second.ne[0] != t->ne[0] || it->second.ne[1] != t->ne[1]) {
            throw std::runtime_error("Ming-Image text encoder weight '" + name + "' has [" +
                                     std::to_string(it->second.ne[0]) + ", " + std::to_string(it->second.ne[1]) +
                                     "], the model needs [" + std::to_string(t->ne[0]) + ", " +
                                     std::to_string(t->ne[1]) + "]");
        }
    }
}

void MingImageTextRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model_.get_param_tensors(tensors, prefix_);
}

tavrin::Tensor<float> MingImageTextRunner::compute(int n_threads, const std::vector<int>& input_ids) {
    for (int id : input_ids) {
        // An id is a row number of the embedding table, so one out of range would read past it.
        if (id < 0 || id >= config.backbone.vocab_size) {
            LOG_ERROR("%s: token id %d is outside the table of %lld rows", get_desc().c_str(), id,
                      (long long)config.backbone.vocab_size);
            return {};
        }
    }
    // A caller's record may have a smaller vocabulary than the default query ids need, so these
    // are checked as well.
    for (int32_t id : {config.query_id, config.query_start_id, config.query_end_id}) {
        if (id < 0 || id >= config.backbone.vocab_size) {
            LOG_ERROR("%s: the query id %d is outside the table of %lld rows", get_desc().c_str(), id,
                      (long long)config.backbone.vocab_size);
            return {};
        }
    }
    // Kept after the run, so that host_inputs() still shows what the latest graph was given.
    inputs_ = build_host_inputs(config, input_ids);
    const int64_t n = (int64_t)input_ids.size(), g = (int64_t)inputs_.ids.size();
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), blocked = ggml_fp32_to_fp16(-INFINITY);
    mask_.assign((size_t)(g * g), open);
    for (int64_t q = 0; q < g; ++q) {
        // Row q blocks the keys after q. For g = 3 the rows are 0 -inf -inf, then 0 0 -inf, then
        // all open; on the last row the range is empty.
        std::fill(mask_.begin() + q * g + q + 1, mask_.begin() + (q + 1) * g, blocked);
    }
    auto result = GGMLRunner::compute([&]() { return build_graph(n); }, n_threads, true);
    // Emptied only after the run, because the graph builder hands the mask's storage to the
    // backend tensor.
    mask_ = {};
    return take_output_tensor(std::move(result), 2);
}

// Reads inputs_ and mask_, so compute must fill them for the same prompt first; n only tells the
// model where the prompt ends.
ggml_cgraph* MingImageTextRunner::build_graph(int64_t n) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    const int64_t len = (int64_t)inputs_.ids.size(), K = inputs_.pairs, q = config.queries;
    ggml_tensor* ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, len);  // I32 [g]
    set_backend_tensor_data(ids, inputs_.ids.data());
    ggml_tensor* image_mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, 1, len);  // F32 [1, g]
    set_backend_tensor_data(image_mask, inputs_.image_mask.data());
    ggml_tensor* cos = ggml_new_tensor_3d(g, GGML_TYPE_F32, K, 1, len);  // F32 [K, 1, g]
    set_backend_tensor_data(cos, inputs_.rope_cos.data());
    ggml_tensor* sin = ggml_new_tensor_3d(g, GGML_TYPE_F32, K, 1, len);  // F32 [K, 1, g]
    set_backend_tensor_data(sin, inputs_.rope_sin.data());
    ggml_tensor* query_pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, q);  // I32 [queries]
    set_backend_tensor_data(query_pos, inputs_.query_pos.data());
    // Keys are the fastest dimension, matching the row per query that compute writes.
    ggml_tensor* mask = ggml_new_tensor_2d(g, GGML_TYPE_F16, len, len);  // F16 [g keys, g queries]
    set_backend_tensor_data(mask, mask_.data());
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out = model_.forward(&ctx, ids, mask, image_mask, ggml_reshape_2d(g, cos, K, len),
                                      ggml_reshape_2d(g, sin, K, len), query_pos, n);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::ming_image_te
