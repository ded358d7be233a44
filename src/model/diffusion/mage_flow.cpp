/*
 * Runs a Qwen-Image transformer on latents with one token per cell, using a fixed configuration, a
 * timestep embedding rounded to bfloat16 and position ids centred on each image. Constructing the
 * runner takes the block count from the checkpoint and builds the network around a timestep
 * embedder that the runner also keeps hold of. A call is checked first, then build_graph creates
 * the inputs, derives the rotary table from the position ids and runs the network. The embedder is
 * shared state: its sinusoids are computed on the host by set_timesteps, which has to run before
 * the network's forward uses them.
 */
#include "model/diffusion/mage_flow.h"

#include <cmath>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "model/common/block.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/reference_latents.h"

namespace tavrin::mage_flow {

namespace {

using namespace tavrin::diffusion_inputs;
using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;

constexpr size_t kMageFlowGraphNodes = 20480;
constexpr int kHalf = MageFlowTimestepProjEmbeddings::TIMESTEP_DIM / 2;
constexpr float kNegLogMaxPeriod = -9.2103405f;  // -ln 10000 in single precision

// Rounds to bfloat16 and back, leaving 8 significant bits. 0.7 becomes 179/256 = 0.69921875.
float bf16(float v) {
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
}

// Returns an empty string for a usable configuration. The block count is tested first so that a
// checkpoint without blocks gets its own message.
std::string check_params(const tavrin::qwen::QwenImageConfig& p) {
    int64_t sum = 0;
    for (int a : p.axes_dim) {
        sum += a;
    }
    if (p.num_layers < 1) {
        return "the network has no transformer block";
    }
    // The rotary widths must add up to the head width, as 16 + 56 + 56 = 128 does, because
    // together they rotate one whole head. The patch size must be 1 since build_graph makes one
    // position id per latent cell.
    if (p.patch_size != 1 || p.attention_head_dim < 2 || p.num_attention_heads < 1 || p.axes_dim.size() != 3 ||
        sum != p.attention_head_dim || p.axes_dim_sum != sum || p.in_channels != p.out_channels) {
        return "the configuration does not hold together (head width, rotary widths, channels)";
    }
    return "";
}

}  // namespace

// The configuration used when the caller supplies none. num_layers is then replaced by the count
// found in the checkpoint. The three axes_dim entries belong, in order, to the image index, the
// row and the column of a position id.
tavrin::qwen::QwenImageConfig mage_flow_params() {
    tavrin::qwen::QwenImageConfig p;
    p.patch_size = 1;
    p.in_channels = 128;
    p.out_channels = 128;
    p.num_layers = 12;
    p.attention_head_dim = 128;
    p.num_attention_heads = 24;
    p.joint_attention_dim = 2560;
    p.theta = 10000;
    p.axes_dim = {16, 56, 56};
    p.axes_dim_sum = 128;
    p.zero_cond_t = false;
    p.use_additional_t_cond = false;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Timestep embedding

MageFlowTimestepProjEmbeddings::MageFlowTimestepProjEmbeddings(int64_t embedding_dim)
    : tavrin::qwen::QwenTimestepProjEmbeddings(embedding_dim, false) {
    // Computes 10000^(-j / 128), the factor 0.0078125 being 1 / 128, and rounds each result. j = 0
    // gives 1; j = 64 gives about 0.01, stored as 0.010009765625. The rounding is part of the
    // embedding: exact frequencies would shift the angles.
    freqs.resize(kHalf);
    for (int j = 0; j < kHalf; ++j) {
        freqs[(size_t)j] = bf16(std::exp((float)j * kNegLogMaxPeriod * 0.0078125f));
    }
}

// Fills one row of TIMESTEP_DIM values per timestep, cosines in the first half and sines in the
// second. Must be called for the current timesteps before forward, which uploads whatever is
// stored here.
void MageFlowTimestepProjEmbeddings::set_timesteps(const tavrin::Tensor<float>& timesteps) {
    const size_t n = (size_t)timesteps.numel();
    timesteps_proj.assign((size_t)TIMESTEP_DIM * n, 0.0f);
    const float* t = timesteps.data();
    for (size_t i = 0; i < n; ++i) {
        // The timestep is scaled down, rounded, and scaled up again in the angle. 700 becomes 0.7,
        // then 0.69921875, so the first angle is 699.21875 instead of 700. Rounding at another
        // point would give a different embedding.
        const float tb = bf16(t[i] / 1000.0f);
        float* row = timesteps_proj.data() + (size_t)TIMESTEP_DIM * i;
        for (int j = 0; j < kHalf; ++j) {
            const float a = (tb * freqs[(size_t)j]) * 1000.0f;
            row[j] = bf16(std::cos(a));
            row[kHalf + j] = bf16(std::sin(a));
        }
    }
}

// Reads just the number of elements of the timesteps tensor; the values come from the last
// set_timesteps call.
ggml_tensor* MageFlowTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps,
                                                     ggml_tensor* addition_t_cond) {
    GGML_ASSERT(addition_t_cond == nullptr);
    // Catches a set_timesteps call that was left out or made for a different count. It cannot
    // notice old values of the same count.
    GGML_ASSERT(timesteps_proj.size() == static_cast<size_t>(TIMESTEP_DIM * ggml_nelements(timesteps)));
    ggml_tensor* proj = ggml_new_tensor_2d(ctx->ctx, GGML_TYPE_F32, TIMESTEP_DIM, ggml_nelements(timesteps));
    if (!timesteps_proj.empty() && ctx->set_backend_tensor_data) {
        ctx->set_backend_tensor_data(proj, timesteps_proj.data());  // F32 [256, n]
    }
    return as<tavrin::qwen::TimestepEmbedding>(blocks["timestep_embedder"])->forward(ctx, proj);
}

// ---------------------------------------------------------------------------------------------
// Position ids

tavrin::rope::Ids gen_mage_flow_img_ids(tavrin::rope::Positions* layout, int64_t H, int64_t W, int index) {
    tavrin::rope::Ids ids;
    ids.reserve((size_t)(H * W));
    // Centres the grid on zero, with the extra cell of an odd size on the negative side: H = 4
    // gives rows -2 to 1, H = 5 gives -3 to 1.
    const int64_t row0 = H - H / 2, col0 = W - W / 2;  // ceil(H / 2), ceil(W / 2)
    for (int64_t i = 0; i < H; ++i) {
        for (int64_t k = 0; k < W; ++k) {
            ids.push_back({(float)index, (float)(i - row0), (float)(k - col0)});
        }
    }
    if (layout != nullptr) {
        // The region starts at the current token_count, so it must be recorded before the count is
        // advanced.
        layout->regions.push_back({layout->token_count, (uint64_t)(H * W), (float)H, (float)W, 1, 2});
        layout->token_count += (uint64_t)(H * W);
    }
    return ids;
}

// Lists ids in the order text, image, references. With 10 text tokens, a 4 x 4 image and one 2 x 2
// reference, the image region starts at 10, the reference at 26, and the total is 30.
tavrin::rope::Ids mage_flow_position_ids(int64_t context_len, int64_t H, int64_t W,
                                         const std::vector<std::pair<int64_t, int64_t>>& refs,
                                         tavrin::rope::Positions* layout) {
    tavrin::rope::Ids ids;
    tavrin::rope::gen_txt_ids(ids, 1, (int)context_len, 3, {});
    if (layout != nullptr) {
        // The text has no region but still counts, otherwise the image regions would start too
        // early.
        layout->token_count += (uint64_t)context_len;
    }
    auto append = [&](const tavrin::rope::Ids& more) {
        tavrin::rope::Ids joined;
        tavrin::rope::concat_ids(joined, ids, more, 1);
        ids = std::move(joined);
    };
    append(gen_mage_flow_img_ids(layout, H, W, 0));
    int index = 0;
    for (const auto& [h, w] : refs) {
        // The image has index 0 and references count from 1, which keeps cells at the same row and
        // column apart.
        append(gen_mage_flow_img_ids(layout, h, w, ++index));
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Runner

MageFlowRunner::Probed MageFlowRunner::probe(const TensorStorageMap& catalog, const std::string& prefix,
                                             tavrin::qwen::QwenImageConfig config, bool published) {
    Probed probed{std::move(config), ""};
    std::string error;
    const tavrin::qwen::QwenImageConfig stored = tavrin::qwen::probe_qwen_image_config(catalog, prefix, &error);
    // Tolerates an empty catalog just for a configuration supplied by the caller, which then stays
    // as given. The case is recognised by the wording of the probe's message, so changing that
    // text there would turn it into an error here.
    const bool nothing_stored =
        !published && stored.num_layers == 0 && error.find("no weight under") != std::string::npos;
    if (!nothing_stored) {
        probed.error = error;
        // The block count stored in the checkpoint overrides the configured one; the other fields
        // stay as passed in.
        probed.config.num_layers = stored.num_layers;
    }
    return probed;
}

MageFlowRunner::MageFlowRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix, std::shared_ptr<DeviceResidencyManager> weight_manager)
    : MageFlowRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix, mage_flow_params(), true),
                     std::move(weight_manager)) {}

MageFlowRunner::MageFlowRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix, const tavrin::qwen::QwenImageConfig& params,
                               std::shared_ptr<DeviceResidencyManager> weight_manager)
    : MageFlowRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix, params, false),
                     std::move(weight_manager)) {}

MageFlowRunner::MageFlowRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix, const Probed& probed,
                               std::shared_ptr<DeviceResidencyManager> weight_manager)
    : NetworkRunner(backend, prefix, probed, std::move(weight_manager)) {
    build_network_made_by(tensor_storage_map, prefix, check_params, [this] {
        // The embedder goes to the model and is also kept in time_embed_, so that build_graph can
        // set timesteps on the very object the network will run.
        time_embed_ = std::make_shared<MageFlowTimestepProjEmbeddings>(config.inner_dim());
        return std::make_unique<tavrin::qwen::QwenImageModel>(config, time_embed_);
    });
    if (init_ok()) {
        LOG_VERBOSE("%s: %d blocks, width %lld", get_desc().c_str(), config.num_layers, (long long)config.inner_dim());
    }
}

tavrin::Tensor<float> MageFlowRunner::compute(int n_threads, const DiffusionParams& params) {
    if (refused(missing_diffusion_inputs(params))) {
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context),
                   enabled_ref_latents(params));
}

// Returns the first problem, or an empty string. The number of dimensions is checked before the
// extents are used; three dimensions are accepted as a latent without a batch axis.
std::string MageFlowRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                         const tavrin::Tensor<float>& context,
                                         const std::vector<tavrin::Tensor<float>>& ref_latents) const {
    if (const std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (x.empty() || x.dim() < 3 || x.dim() > 4) {
        return "the latent must be [W, H, C, 1], not " + shape_text(ggml_extents(x));
    }
    const auto xe = ggml_extents(x);
    if (xe[3] != 1) {
        return "the latent holds a batch of " + n(xe[3]) + "; the network takes one latent per call";
    }
    if (xe[2] != config.in_channels) {
        return "the network takes " + n(config.in_channels) + " latent channels, not " + n(xe[2]);
    }
    if (const std::string problem = tavrin::qwen::text_call_problem(timesteps, context, config.joint_attention_dim);
        !problem.empty()) {
        return problem;
    }
    // References may differ from the latent in width and height, but are checked against its
    // channel count.
    return ref_latents_problem(ref_latents, xe[2]);
}

tavrin::Tensor<float> MageFlowRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                              const tavrin::Tensor<float>& timesteps,
                                              const tavrin::Tensor<float>& context,
                                              const std::vector<tavrin::Tensor<float>>& ref_latents) {
    return run_checked(n_threads, check_inputs(x, timesteps, context, ref_latents), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context, ref_latents); });
}

ggml_cgraph* MageFlowRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                         const tavrin::Tensor<float>& context,
                                         const std::vector<tavrin::Tensor<float>>& ref_latents) {
    ggml_cgraph* gf = new_graph_custom(kMageFlowGraphNodes);
    ggml_tensor* x_t = make_input_tensor(x);              // F32 [W, H, 128, 1]
    ggml_tensor* t_t = make_input_tensor(timesteps);      // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);  // F32 [joint_attention_dim, Lt, 1]
    std::vector<ggml_tensor*> refs;
    std::vector<std::pair<int64_t, int64_t>> ref_grids;
    for (const auto& ref : ref_latents) {
        refs.push_back(make_input_tensor(ref));  // F32 [W_r, H_r, 128, 1]
        // Stored as height, then width, because the id generator takes rows first while ggml's
        // first axis is the width.
        ref_grids.push_back({refs.back()->ne[1], refs.back()->ne[0]});
    }

    RopeEmbedding embedding;
    embedding.batch_size = 1;
    // The table needs one row per token in the network's own order, so the references here must
    // follow the order of refs.
    embedding.ids = mage_flow_position_ids(context_t->ne[1], x_t->ne[1], x_t->ne[0], ref_grids, &embedding.positions);
    const std::vector<float> thetas(3, (float)config.theta);
    embedding.values = tavrin::rope::embed_nd(embedding.ids, 1, thetas, config.axes_dim, 0, &embedding.frequencies);
    ids_ = embedding.ids;
    // The table is kept in a member, so the data behind the rotary input outlives this function.
    pe_vec_ = tavrin::rope::apply_circular_regions(*this, embedding);
    ggml_tensor* pe = rotary_input(pe_vec_, config.axes_dim_sum);  // F32 [2, 2, head_dim / 2, tokens]

    // Has to come before the network's forward, which asserts that sinusoids for this number of
    // timesteps are already there.
    time_embed_->set_timesteps(timesteps);
    GGMLRunnerContext rc = get_context(gf);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, nullptr, context_t, pe, refs, nullptr);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::mage_flow
