/*
 * Runs a transformer that turns a noisy latent, a timestep and a text condition into a prediction
 * of the latent's height and width. The configuration comes from the stored weight names and
 * shapes, and the network is built from it once, when the runner is constructed. A call then
 * passes from the parameter record through the input checks to graph building, where the rotary
 * table is computed on the host and handed to the network beside the tensors. Caption and image
 * tokens are refined apart, joined caption first, and only the image part is decoded. That order
 * is shared by the table, the joined sequence and the final cut, so all three must change
 * together.
 */
#include "model/diffusion/ming_image.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::ming_image {

namespace {

using namespace tavrin::diffusion_inputs;

constexpr size_t kGraphNodes = 20480;
constexpr float kQKNormEps = 1e-5f;
// Upper limit for the timestep embedding: a hidden size of 3840 gives 256, while a reduced network
// of width 128 keeps 128.
constexpr int64_t kAdaLNWidth = 256;

using tavrin::graph_prelude::as;

// Expects n >= 0 and multiple > 0. With a multiple of 32, 33 becomes (33 + 31) / 32 * 32 = 64,
// while 64 and 0 stay as they are.
int64_t round_up(int64_t n, int64_t multiple) {
    return (n + multiple - 1) / multiple * multiple;
}

// Rows [o, o + n) of a table [2, 2, pairs, rows] as a view.
ggml_tensor* table_rows(ggml_context* c, ggml_tensor* pe, int64_t o, int64_t n) {
    // The view shares the table's memory, so nothing is copied; the caller must keep o + n within
    // the table's rows.
    return ggml_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], n, pe->nb[1], pe->nb[2], pe->nb[3],
                        (size_t)o * pe->nb[3]);
}

}  // namespace

MingImageConfig probe_ming_image_config(const TensorStorageMap& catalog, const std::string& prefix,
                                        std::string* error) {
    MingImageConfig p;
    // Assigning through the base reference fills only the inherited fields, which leaves split_qkv
    // to be decided below.
    static_cast<tavrin::z_image::ZImageConfig&>(p) = tavrin::z_image::probe_z_image_config(catalog, prefix, error);
    const std::string layer0 = prefix + ".layers.0.attention.";
    // The choice rests on the fused weight being absent, so a catalog with neither form also
    // counts as split; the lookup of "to_k" below therefore still has to allow for a missing
    // entry.
    p.split_qkv = catalog.find(layer0 + "qkv.weight") == catalog.end();
    // The Z-Image probe reads the key/value heads from the fused weight only.
    auto to_k = catalog.find(layer0 + "to_k.weight");
    // ne[1] is the output width of a ggml linear weight, so a width of 3840 with 128-wide heads
    // gives 30 key/value heads. The head_dim test guards the division.
    if (p.split_qkv && to_k != catalog.end() && to_k->second.n_dims == 2 && p.head_dim > 0) {
        p.num_kv_heads = to_k->second.ne[1] / p.head_dim;
        // An error already set by the first probe is kept. A width of 1000 with 128-wide heads
        // leaves a remainder of 104 and is reported; a width of 0 divides evenly but fails the
        // test for at least one head.
        if (error != nullptr && error->empty() && (to_k->second.ne[1] % p.head_dim != 0 || p.num_kv_heads < 1)) {
            *error = "the weight " + to_k->first + " is " + std::to_string(to_k->second.ne[1]) +
                     " wide, which is no whole number of " + std::to_string(p.head_dim) + "-wide heads";
        }
    }
    return p;
}

// Computes the table for the padded layout first and then copies out the two wanted ranges, so
// image positions still count from the padded caption length. For 300 caption tokens P is 320:
// rows 0 to 299 are kept, 300 to 319 dropped, and the T image rows are read from row 320.
std::vector<float> ming_image_rope(const MingImageConfig& p, int H, int W, int caption_len, bool circular_x,
                                   bool circular_y, int64_t* rows, tavrin::rope::Ids* ids) {
    RopeEmbedding e = tavrin::z_image::gen_z_image_pe(H, W, p.patch_size, 1, caption_len, p.theta, p.axes_dim);
    // The circular adjustment works on the whole embedding, whose row numbers still include the
    // padding, so it has to come before the cut.
    const std::vector<float> full = tavrin::rope::apply_circular_regions(circular_x, circular_y, e);
    const int64_t L = caption_len, P = round_up(L, tavrin::z_image::kSequenceMultiple);
    // Partial patches count as whole ones, matching the padding in forward: with a patch size of
    // 2, a 65 x 64 latent has 33 * 32 = 1056 patches.
    const int64_t T = (int64_t)((H + p.patch_size - 1) / p.patch_size) * ((W + p.patch_size - 1) / p.patch_size);
    // Each row holds axes_dim_sum / 2 matrices of 2 x 2 floats, which makes 2 * axes_dim_sum
    // floats; 64 pairs give 256.
    const size_t row = (size_t)(2 * p.axes_dim_sum);
    std::vector<float> kept;
    kept.reserve((size_t)(L + T) * row);
    kept.insert(kept.end(), full.begin(), full.begin() + (std::ptrdiff_t)((size_t)L * row));
    kept.insert(kept.end(), full.begin() + (std::ptrdiff_t)((size_t)P * row),
                full.begin() + (std::ptrdiff_t)((size_t)(P + T) * row));
    if (ids != nullptr) {
        // The ids get the same cut as the table, so entry i describes row i of the result.
        ids->assign(e.ids.begin(), e.ids.begin() + L);
        ids->insert(ids->end(), e.ids.begin() + P, e.ids.begin() + P + T);
    }
    if (rows != nullptr) {
        *rows = L + T;
    }
    return kept;
}

// ---------------------------------------------------------------------------------------------
// Network

MingImageModel::MingImageModel(const MingImageConfig& params) : config(params) {
    const MingImageConfig& p = config;
    // On this early return the block map stays empty, so forward must not be called on such a
    // model.
    if (!tavrin::z_image::check_z_image_config(p).empty()) {
        return;  // a refused record builds nothing
    }
    const int64_t dim = p.hidden_size;
    blocks["x_embedder"] = std::make_shared<Linear>(p.in_channels * p.patch_size * p.patch_size, dim, true);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(p.timestep_hidden, 256, std::min(dim, kAdaLNWidth));
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(p.cap_feat_dim, p.norm_eps);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(p.cap_feat_dim, dim, true);
    // The modulation flag must agree with the calls in forward: blocks built with true receive the
    // timestep embedding, those built with false receive null.
    auto block = [&](bool modulation) {
        return std::make_shared<tavrin::z_image::JointTransformerBlock>(
            dim, p.head_dim, p.num_heads, p.num_kv_heads, p.multiple_of, p.qk_norm, p.ffn_dim_multiplier, p.norm_eps,
            kQKNormEps, modulation, true, p.split_qkv);
    };
    // These strings are both the keys forward looks up and part of the weight names, so a renamed
    // block no longer finds its weights.
    for (int64_t i = 0; i < p.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)] = block(true);
        blocks["context_refiner." + std::to_string(i)] = block(false);
    }
    for (int64_t i = 0; i < p.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = block(true);
    }
    blocks["final_layer"] = std::make_shared<tavrin::z_image::FinalLayer>(dim, p.patch_size, p.out_channels);
}

ggml_tensor* MingImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* context, ggml_tensor* direct, ggml_tensor* pe) {
    namespace cut = tavrin::ggml_graph_cut;
    using tavrin::z_image::JointTransformerBlock;
    ggml_context* c = ctx->ctx;
    const int p = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    // At most p - 1 cells are added per axis: a width of 65 with a patch size of 2 gets one more
    // column. The original W and H are kept for the crop at the end.
    const int pad_w = (int)(round_up(W, p) - W), pad_h = (int)(round_up(H, p) - H);
    if (pad_w != 0 || pad_h != 0) {
        x = ggml_ext_pad(c, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y);
    }
    ggml_tensor* img = dit_patchify(c, x, p, p, false);         // [C * p^2, T, 1]
    img = as<Linear>(blocks["x_embedder"])->forward(ctx, img);  // [dim, T, 1]
    ggml_tensor* txt = as<RMSNorm>(blocks["cap_embedder.0"])->forward(ctx, context);
    txt = as<Linear>(blocks["cap_embedder.1"])->forward(ctx, txt);  // [dim, 256, 1]
    if (direct != nullptr) {
        txt = ggml_ext_concat(c, txt, direct, 1, ctx->cpu_gemm);  // the direct condition skips the caption embedder
    }
    ggml_tensor* t_emb = as<TimestepEmbedder>(blocks["t_embedder"])->forward(ctx, timesteps);  // [256, 1]
    const int64_t L = txt->ne[1], T = img->ne[1];
    // The table's row count was worked out on the host from the latent size and caption length.
    // This catches a disagreement with the real token counts before rows are paired with the wrong
    // tokens.
    GGML_ASSERT(L + T == pe->ne[3]);
    ggml_tensor* pe_txt = table_rows(c, pe, 0, L);
    ggml_tensor* pe_img = table_rows(c, pe, L, T);
    // The caption is refined without the timestep and sees only its own rows of the table; the
    // image refiners below do the same with theirs, plus the timestep.
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "context_refiner." + std::to_string(i);
        txt = as<JointTransformerBlock>(blocks[name])->forward(ctx, txt, pe_txt, nullptr, nullptr);
        cut::mark_graph_cut(txt, "ming_image." + name, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "noise_refiner." + std::to_string(i);
        img = as<JointTransformerBlock>(blocks[name])->forward(ctx, img, pe_img, nullptr, t_emb);
        cut::mark_graph_cut(img, "ming_image." + name, "img");
    }
    ggml_tensor* h = ggml_ext_concat(c, txt, img, 1, ctx->cpu_gemm);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        h = as<JointTransformerBlock>(blocks[name])->forward(ctx, h, pe, nullptr, t_emb);
        cut::mark_graph_cut(h, "ming_image." + name, "combined");
    }
    // Skips the L caption tokens by byte offset and keeps the T image tokens. The copy makes the
    // result contiguous for the layers that follow.
    h = ggml_cont(c, ggml_view_3d(c, h, h->ne[0], T, h->ne[2], h->nb[1], h->nb[2], (size_t)L * h->nb[1]));
    h = as<tavrin::z_image::FinalLayer>(blocks["final_layer"])->forward(ctx, h, t_emb);
    // The grid is that of the padded latent, so a height of 65 gives 66 / 2 = 33 patch rows; the
    // slices then cut the 66 rows back to 65.
    ggml_tensor* y = dit_unpatchify(c, h, (H + pad_h) / p, (W + pad_w) / p, p, p, false);
    y = ggml_ext_slice(c, y, 1, 0, H);
    y = ggml_ext_slice(c, y, 0, 0, W);
    return ggml_ext_scale(c, y, -1.0f);
}

// ---------------------------------------------------------------------------------------------
// Runner

MingImageRunner::Probed MingImageRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed p;
    // A probing failure travels inside the record as text, so the constructor chain can go on and
    // the message can be reported later.
    p.config = probe_ming_image_config(catalog, prefix, &p.error);
    return p;
}

MingImageRunner::MingImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : MingImageRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

MingImageRunner::MingImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const MingImageConfig& params,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : MingImageRunner(backend, tensor_storage_map, prefix, Probed{params, ""}, std::move(manager)) {}

MingImageRunner::MingImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const Probed& probed,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    // Both public constructors end here, so a record made by the caller passes the same
    // configuration check as a probed one.
    build_network(tensor_storage_map, prefix, tavrin::z_image::check_z_image_config);
}

tavrin::Tensor<float> MingImageRunner::compute(int n_threads, const DiffusionParams& params) {
    // Each later test runs only while the error is empty, so the first problem is the one
    // reported, and the pointers dereferenced at the end have all been tested by then.
    std::string error = missing_diffusion_inputs(params);
    const MingImageExtra* extra = diffusion_extra<MingImageExtra>(params);
    if (error.empty() && extra == nullptr) {
        error = "the call carries no Ming-Image record";
    }
    if (error.empty() && params.ref_latents != nullptr && !params.ref_latents->empty()) {
        error = "Ming-Image reference-image conditioning is not supported";
    }
    // Reading extra is valid here because a null record has already set the error. The direct
    // condition must be present as a tensor, though that tensor may be empty.
    if (error.empty() && (params.context == nullptr || extra->direct_context == nullptr)) {
        error = "Ming-Image requires both query and direct text conditions";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, *params.context, *extra->direct_context);
}

std::string MingImageRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context,
                                          const tavrin::Tensor<float>& direct) const {
    auto n = [](int64_t v) { return std::to_string(v); };
    // Comes first because the tests below compare against a configuration that means little if the
    // network was not built.
    if (!init_ok_) {
        return "the network was not built: " + init_error_;
    }
    std::string problem = latent_problem(x, config.in_channels);
    if (problem.empty()) {
        problem = timestep_problem(timesteps);
    }
    if (!problem.empty()) {
        return problem;
    }
    if (!has_rank(context)) {
        return "Ming-Image requires both query and direct text conditions";
    }
    const auto ce = ggml_extents(context);
    if (ce[0] != config.cap_feat_dim || ce[1] < 1 || ce[2] != 1 || ce[3] != 1) {
        return "the query condition " + shape_text(ce) + " does not fit: width " + n(config.cap_feat_dim) +
               ", at least one token, one item";
    }
    // An empty tensor passes and means there are no direct tokens; build_graph then leaves that
    // input out.
    if (!direct.empty()) {
        const auto de = ggml_extents(direct);
        if (direct.dim() > 5 || de[0] != config.hidden_size || de[2] != 1 || de[3] != 1) {
            return "the direct condition " + shape_text(de) + " does not fit: width " + n(config.hidden_size) +
                   ", one item";
        }
    }
    return "";
}

tavrin::Tensor<float> MingImageRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                               const tavrin::Tensor<float>& timesteps,
                                               const tavrin::Tensor<float>& context,
                                               const tavrin::Tensor<float>& direct) {
    // The lambda holds the four tensors by reference, so they must stay alive until run_checked
    // returns.
    return run_checked(n_threads, check_inputs(x, timesteps, context, direct), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context, direct); });
}

ggml_cgraph* MingImageRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& direct) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);          // F32 [W, H, C, 1]
    ggml_tensor* t_t = make_input_tensor(timesteps);  // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);  // F32 [cap_feat_dim, 256, 1]
    ggml_tensor* direct_t = nullptr;
    if (!direct.empty()) {  // no direct tokens: the caption is the query condition alone
        direct_t = make_input_tensor(direct);
        direct_t = ggml_reshape_3d(g, direct_t, direct_t->ne[0], direct_t->ne[1], 1);  // F32 [hidden, n, 1]
    }
    // Counts both conditions, as forward joins them: 256 query tokens and 20 direct ones give 276.
    const int caption = (int)(context_t->ne[1] + (direct_t != nullptr ? direct_t->ne[1] : 0));
    int64_t rows = 0;
    // The tensor stores width first, so ne[1] is passed as H and ne[0] as W; swapping them would
    // misplace the patches of any latent that is not square.
    pe_values_ = ming_image_rope(config, (int)x_t->ne[1], (int)x_t->ne[0], caption, block_settings().circular_x,
                                 block_settings().circular_y, &rows, &ids_);
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, rows);
    // The table lives in a member rather than a local, so the pointer given here stays valid after
    // this function returns, until the next graph replaces the values.
    set_backend_tensor_data(pe, pe_values_.data());  // F32 [2, 2, 64, L + T]

    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, context_t, direct_t, pe);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::ming_image
