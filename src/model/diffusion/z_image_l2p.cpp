/*
 * Predicts a three-channel image from a noisy image, a timestep and a caption by running the
 * Z-Image trunk on pixel patches and turning its features back into pixels with a small U-Net.
 * ZImageL2PRunner::compute checks the request, then has build_graph make the input tensors and the
 * rotary table and expand ZImageL2PModel::forward. The model pads and refines caption and image
 * tokens apart, joins them caption first, and hands the real image tokens to LocalDecoder together
 * with the untouched input image. Caption-then-image order is shared by the joint sequence, the
 * rotary table and the offsets that cut both. A config the check refuses leaves the model without
 * blocks, and check_inputs then reports the stored reason.
 */
#include "model/diffusion/z_image_l2p.h"

#include <algorithm>
#include <map>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::z_image_l2p {

namespace {

using namespace tavrin::diffusion_inputs;

// Node capacity of the graph build_graph allocates; deeper configs or extra operations in forward
// draw on it.
constexpr size_t kGraphNodes = 20480;
constexpr float kQKNormEps = 1e-5f;
// Upper bound on the width of the timestep embedding; networks narrower than this use their own
// width, as JointTransformerBlock expects for adaln_input.
constexpr int64_t kAdaLNWidth = 256;
// Each stage halves the sides once, so 2^4 = 16 has to equal kPatchSize, and kWidths needs one
// entry per stage.
constexpr int kStages = 4;

using tavrin::graph_prelude::as;

// The outer modulo turns a full extra block into zero: 50 tokens at a multiple of 32 give 32 - 18
// = 14, while 64 give 32 % 32 = 0.
int64_t padding_to(int64_t n, int64_t multiple) {
    return (multiple - n % multiple) % multiple;
}

// Builds block names such as "enc2.0"; the constructor and forward both go through it, so the
// names they register and look up agree.
std::string stage(const char* kind, int k, const char* suffix) {
    return std::string(kind) + std::to_string(k) + suffix;
}

std::shared_ptr<Conv2d> conv(int64_t in, int64_t out, int kernel) {
    // Half the kernel as padding at stride 1 keeps width and height for odd kernels (3 pads 1, 1
    // pads 0), so only pooling and upsampling change the sides.
    const int pad = kernel / 2;
    return std::make_shared<Conv2d>(in, out, std::make_pair(kernel, kernel), std::make_pair(1, 1),
                                    std::make_pair(pad, pad));
}

}  // namespace

// Returns the first reason found. The general Z-Image checks go first, then the two limits that
// come from the local decoder.
std::string check_z_image_l2p_config(const tavrin::z_image::ZImageConfig& p) {
    std::string error = tavrin::z_image::check_z_image_config(p);
    if (!error.empty()) {
        return error;
    }
    if (p.patch_size != kPatchSize) {
        return "patches of " + std::to_string(p.patch_size) + " do not line up with the local decoder, which needs " +
               std::to_string(kPatchSize);
    }
    // LocalDecoder gives back as many channels as it takes, so both counts have to be the same
    // three.
    if (p.in_channels != 3 || p.out_channels != 3) {
        return "the network works on three-channel images, not " + std::to_string(p.in_channels) + " / " +
               std::to_string(p.out_channels) + " channels";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Local decoder

LocalDecoder::LocalDecoder(int64_t in_channels, int64_t hidden) {
    // With three input channels the encoder widths run 3, 64, 128, 256, 512.
    int64_t width = in_channels;
    for (int k = 1; k <= kStages; ++k) {
        blocks[stage("enc", k, ".0")] = conv(width, kWidths[k - 1], 3);
        width = kWidths[k - 1];
    }
    // Takes the last encoder width plus the trunk features, 512 + hidden channels, back to 512.
    blocks["bottleneck.0"] = conv(kWidths[kStages - 1] + hidden, kWidths[kStages - 1], 1);
    for (int k = kStages; k >= 1; --k) {
        const int64_t w = kWidths[k - 1];
        blocks[stage("up", k, ".1")] = conv(w, w, 3);
        // The input is doubled because the upsampled map is joined with a skip of the same width.
        // The output is the width of the next stage up: 1024 to 256, 512 to 128, 256 to 64, and at
        // the last stage 128 to 64.
        blocks[stage("dec", k, ".0")] = conv(2 * w, k > 1 ? kWidths[k - 2] : kWidths[0], 3);
    }
    blocks["out_conv"] = conv(kWidths[0], in_channels, 1);
}

ggml_tensor* LocalDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* features) {
    ggml_context* c = ctx->ctx;
    auto conv_of = [&](const std::string& name) { return as<Conv2d>(blocks[name]); };
    ggml_tensor* skips[kStages];
    ggml_tensor* a = image;
    for (int k = 1; k <= kStages; ++k) {
        a = ggml_silu_inplace(c, conv_of(stage("enc", k, ".0"))->forward(ctx, a));
        // The skip is taken before pooling, so it has the size the decoder reaches after
        // upsampling at the same k. For a side of 64 the skips are 64, 32, 16 and 8 wide and the
        // pooled map ends at 4.
        skips[k - 1] = a;
        a = ggml_pool_2d(c, a, GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
    }
    // Both maps must have the same sides here, which holds when one token covers 16 x 16 pixels.
    // Axis 2 is channels; the image channels come first, and the weights depend on that order.
    a = ggml_silu_inplace(c, conv_of("bottleneck.0")->forward(ctx, ggml_ext_concat(c, a, features, 2, ctx->cpu_gemm)));
    for (int k = kStages; k >= 1; --k) {
        a = conv_of(stage("up", k, ".1"))->forward_upsampled(ctx, a);  // nearest 2x, then the convolution
        // Upsampled channels first, skip second; swapping them would feed the convolution's
        // weights the wrong channels.
        a = ggml_ext_concat(c, a, skips[k - 1], 2, ctx->cpu_gemm);
        a = ggml_silu_inplace(c, conv_of(stage("dec", k, ".0"))->forward(ctx, a));
    }
    return conv_of("out_conv")->forward(ctx, a);
}

// ---------------------------------------------------------------------------------------------
// Model

ZImageL2PModel::ZImageL2PModel(const tavrin::z_image::ZImageConfig& params) : config(params) {
    const tavrin::z_image::ZImageConfig& p = config;
    // An unusable config must not reach the block constructors. The empty block list left behind
    // is what init_params tests.
    if (!check_z_image_l2p_config(p).empty()) {
        return;  // a refused record builds nothing
    }
    const int64_t dim = p.hidden_size;
    blocks["x_embedder"] = std::make_shared<Linear>(p.in_channels * p.patch_size * p.patch_size, dim, true);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(p.timestep_hidden, 256, std::min(dim, kAdaLNWidth));
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(p.cap_feat_dim, p.norm_eps);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(p.cap_feat_dim, dim, true);
    auto block = [&](bool modulation) {
        // Affine norms and a fused q/k/v projection for all blocks; only the modulation differs
        // between the caption refiner and the others.
        return std::make_shared<tavrin::z_image::JointTransformerBlock>(
            dim, p.head_dim, p.num_heads, p.num_kv_heads, p.multiple_of, p.qk_norm, p.ffn_dim_multiplier, p.norm_eps,
            kQKNormEps, modulation, true, false);
    };
    for (int64_t i = 0; i < p.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)] = block(true);
        blocks["context_refiner." + std::to_string(i)] = block(false);
    }
    for (int64_t i = 0; i < p.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = block(true);
    }
    blocks["local_decoder"] = std::make_shared<LocalDecoder>(p.in_channels, dim);
}

void ZImageL2PModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    if (blocks.empty()) {
        return;
    }
    for (const char* name : {"cap_pad_token", "x_pad_token"}) {
        // The filler tokens may keep a stored type other than F32; pad_tokens converts them when
        // it needs them.
        params[name] = ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + name, GGML_TYPE_F32),
                                          config.hidden_size);
    }
}

// Appends copies of the learned token along the token axis until the count is a multiple of 32.
// Filler goes at the end, so real tokens keep their indices and forward can cut them out again by
// count.
ggml_tensor* ZImageL2PModel::pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, const char* pad_token) {
    const int64_t pad = padding_to(x->ne[1], tavrin::z_image::kSequenceMultiple);
    if (pad == 0) {
        return x;
    }
    ggml_context* c = ctx->ctx;
    ggml_tensor* token = params[pad_token];
    if (token->type != GGML_TYPE_F32) {
        token = ggml_cast(c, token, GGML_TYPE_F32);
    }
    ggml_tensor* fill = ggml_repeat_4d(c, ggml_reshape_3d(c, token, x->ne[0], 1, 1), x->ne[0], pad, x->ne[2], 1);
    return ggml_ext_concat(c, x, fill, 1, ctx->cpu_gemm);
}

ggml_tensor* ZImageL2PModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* context, ggml_tensor* pe) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const int p = config.patch_size;
    const int64_t dim = config.hidden_size;
    // n_img counts the real patches before padding. A 272 x 272 image gives 17 x 17 = 289, which
    // pad_tokens later raises to 320.
    const int64_t w = x->ne[0] / p, h = x->ne[1] / p, n_img = w * h, B = x->ne[3];

    ggml_tensor* img = dit_patchify(c, x, p, p, false);  // [3 p^2, n_img, 1]
    img = as<Linear>(blocks["x_embedder"])->forward(ctx, img);
    ggml_tensor* txt = as<RMSNorm>(blocks["cap_embedder.0"])->forward(ctx, context);
    txt = as<Linear>(blocks["cap_embedder.1"])->forward(ctx, txt);                             // [dim, L, B]
    ggml_tensor* t_emb = as<TimestepEmbedder>(blocks["t_embedder"])->forward(ctx, timesteps);  // [256, B]
    cut::mark_graph_cut(txt, "z_image_l2p.prelude", "txt");
    cut::mark_graph_cut(img, "z_image_l2p.prelude", "img");
    cut::mark_graph_cut(t_emb, "z_image_l2p.prelude", "t_emb");

    txt = pad_tokens(ctx, txt, "cap_pad_token");
    img = pad_tokens(ctx, img, "x_pad_token");
    const int64_t n_txt = txt->ne[1];
    // The rotary table is made by the runner from the unpadded sizes, so this catches any
    // disagreement between its padding and the padding done here.
    GGML_ASSERT(n_txt + img->ne[1] == pe->ne[3]);
    ggml_tensor* pe_txt =
        ggml_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], n_txt, pe->nb[1], pe->nb[2], pe->nb[3], 0);
    // Image positions start right after the padded caption. Both views share the table's memory
    // and copy nothing.
    ggml_tensor* pe_img = ggml_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], img->ne[1], pe->nb[1], pe->nb[2],
                                       pe->nb[3], (size_t)n_txt * pe->nb[3]);
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "context_refiner." + std::to_string(i);
        // Plain blocks take no timestep embedding. The null mask means filler tokens take part in
        // attention like the real ones.
        txt = as<tavrin::z_image::JointTransformerBlock>(blocks[name])->forward(ctx, txt, pe_txt, nullptr, nullptr);
        cut::mark_graph_cut(txt, "z_image_l2p." + name, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "noise_refiner." + std::to_string(i);
        img = as<tavrin::z_image::JointTransformerBlock>(blocks[name])->forward(ctx, img, pe_img, nullptr, t_emb);
        cut::mark_graph_cut(img, "z_image_l2p." + name, "img");
    }
    // Caption first, matching the order of pe, which the joint blocks use whole.
    ggml_tensor* joint = ggml_ext_concat(c, txt, img, 1, ctx->cpu_gemm);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        joint = as<tavrin::z_image::JointTransformerBlock>(blocks[name])->forward(ctx, joint, pe, nullptr, t_emb);
        cut::mark_graph_cut(joint, "z_image_l2p." + name, "txt_img");
    }
    // The image tokens as a map: patch (row r, column c) is pixel (c, r) of dim channels.
    ggml_tensor* tokens =
        ggml_view_3d(c, joint, dim, n_img, joint->ne[2], joint->nb[1], joint->nb[2], (size_t)n_txt * joint->nb[1]);
    // The view skips the caption and stops after n_img tokens, which drops the image filler. It is
    // copied because a reshape needs contiguous data, and with several batch items the view would
    // have gaps.
    ggml_tensor* features = ggml_reshape_4d(c, ggml_cont(c, tokens), dim, w, h, B);
    // Moves channels from axis 0 to axis 2, the layout convolutions and the channel concatenation
    // in LocalDecoder work on.
    features = ggml_cont(c, ggml_permute(c, features, 2, 0, 1, 3));  // [w, h, dim, B]
    ggml_tensor* out = as<LocalDecoder>(blocks["local_decoder"])->forward(ctx, x, features);
    return ggml_ext_scale(c, out, -1.0f);
}

// ---------------------------------------------------------------------------------------------
// Runner

ZImageL2PRunner::Probed ZImageL2PRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed p;
    p.config = probe_z_image_l2p_config(catalog, prefix, &p.error);
    return p;
}

ZImageL2PRunner::ZImageL2PRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : ZImageL2PRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// A caller's config enters with an empty error, so it takes the same path as a probed one and is
// judged by the same check.
ZImageL2PRunner::ZImageL2PRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const tavrin::z_image::ZImageConfig& config_in,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : ZImageL2PRunner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

ZImageL2PRunner::ZImageL2PRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const Probed& probed,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    build_network(tensor_storage_map, prefix, check_z_image_l2p_config);
}

std::string ZImageL2PRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context) const {
    // Has to come first: after a failed build the config may hold values the later tests cannot
    // use, such as a patch size of zero in the modulo.
    if (!init_ok_) {
        return "the network was not built: " + init_error_;
    }
    if (!has_rank(context)) {
        return "Z-Image L2P requires a text condition";
    }
    std::vector<int64_t> xe;
    std::string problem = latent_problem(x, config.in_channels, &xe, "image");
    // xe is read only once latent_problem has accepted the image. Uneven sides would break the
    // decoder: 1000 pools to 500, 250, 125, 62, and upsampling 62 gives 124, which cannot join the
    // skip of 125.
    if (problem.empty() && (xe[0] % config.patch_size != 0 || xe[1] % config.patch_size != 0)) {
        problem = "the image " + shape_text(xe) + " has sides that are not multiples of the patch size " +
                  std::to_string(config.patch_size);
    }
    if (problem.empty()) {
        problem = timestep_problem(timesteps);
    }
    return problem.empty() ? context_problem(context, config.cap_feat_dim) : problem;
}

tavrin::Tensor<float> ZImageL2PRunner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_diffusion_inputs(params);
    if (error.empty() && params.ref_latents != nullptr && !params.ref_latents->empty()) {
        error = "Z-Image L2P reference-image conditioning is not supported";
    }
    // Keeps the dereference of params.context below from meeting a null pointer; each step runs
    // only while no earlier one has failed.
    if (error.empty() && (params.context == nullptr || params.context->empty())) {
        error = "Z-Image L2P requires a text condition";
    }
    if (error.empty()) {
        error = check_inputs(*params.x, *params.timesteps, *params.context);
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    const tavrin::Tensor<float>& x = *params.x;
    // The base class is named because the compute declared here hides its overloads. The lambda
    // holds references to the caller's tensors, which stay alive for this call.
    auto result =
        GGMLRunner::compute([&]() { return build_graph(x, *params.timesteps, *params.context); }, n_threads, false);
    return take_output_tensor(std::move(result), (size_t)x.dim());
}

ggml_cgraph* ZImageL2PRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);  // F32 [W, H, 3, 1]
    x_t = ggml_reshape_4d(g, x_t, x_t->ne[0], x_t->ne[1], x_t->ne[2], 1);
    ggml_tensor* t_t = make_input_tensor(timesteps);      // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);  // F32 [cap_feat_dim, L, 1]
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);

    // Height is axis 1 and width axis 0, hence the swapped order. The caption length goes in
    // unpadded, since the generator does its own padding.
    RopeEmbedding pe_record = tavrin::z_image::gen_z_image_pe((int)x_t->ne[1], (int)x_t->ne[0], config.patch_size, 1,
                                                              (int)context_t->ne[1], config.theta, config.axes_dim);
    ids_ = pe_record.ids;
    // Kept in a member so that the memory whose pointer is passed on below outlives this function.
    pe_values_ = tavrin::rope::apply_circular_regions(*this, pe_record);
    // One position takes 2 x 2 x 64 = 256 floats, which is axes_dim_sum times 2. A caption padded
    // to 64 and an image padded to 320 tokens give 98304 floats, so 98304 / 128 / 2 = 384
    // positions.
    const int64_t positions = (int64_t)(pe_values_.size() / (size_t)config.axes_dim_sum / 2);
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, positions);
    set_backend_tensor_data(pe, pe_values_.data());  // F32 [2, 2, 64, positions]

    GGMLRunnerContext rc = get_context(nullptr);
    ggml_build_forward_expand(gf, network_->forward(&rc, x_t, t_t, context_t, pe));
    return gf;
}

}  // namespace tavrin::z_image_l2p
