/*
 * Turns a prompt's token layout and a noisy RGB image into one ggml graph whose output is the
 * velocity for a denoising step. A call enters through fill_hidream_o1_call, which stores pointers
 * into the condition; compute unpacks them, check_inputs tests them against each other, and
 * build_graph then relies on those tests without repeating them. The graph joins text rows, a
 * timestep row and pixel patch rows into one sequence, runs the language model over it and cuts
 * the generated image's rows back out. The row counts must agree throughout: T text tokens, U
 * image patches and R reference patches add up to N. The config check runs when a runner is
 * constructed, because block widths are derived from the config.
 */
#include "model/diffusion/hidream_o1.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"

namespace tavrin::hidream_o1 {

namespace {

// Capacity handed to new_graph_custom. A ggml graph does not grow, so the nodes of the text layers
// plus those added per reference image and vision embedding must fit in it.
constexpr size_t kGraphNodes = 32768;

using namespace tavrin::diffusion_inputs;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;

// Rounds up for a >= 0 and b > 0: ceil_div(1000, 32) = 1031 / 32 = 32, while ceil_div(1024, 32) =
// 1055 / 32 = 32 as well.
int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// Patch tokens of one image [W, H, 3, 1]: ceil(W / p) * ceil(H / p).
int64_t patch_tokens(const tavrin::Tensor<float>& image, int64_t p) {
    // Counts a partly covered patch as a whole token, as the padding in build_graph does; 1000 x
    // 768 with p = 32 gives 32 * 24 = 768 tokens. The two must round alike or the sequence length
    // checked beforehand would differ from the one built.
    const auto e = ggml_extents(image);
    return ceil_div(e[0], p) * ceil_div(e[1], p);
}

}  // namespace

// Several of these values depend on one another, and check_hidream_o1_config tests some of the
// ties: patch_size 32 = vision patch 16 * merge 2, and the tower's output width equals the text
// width of 4096. Change such values together.
HiDreamO1Config hidream_o1_params() {
    HiDreamO1Config p;
    tavrin::llm::LLMConfig& l = p.llm;
    l.arch = tavrin::llm::LLMArch::QWEN3_VL;
    l.num_layers = 36;
    l.hidden_size = 4096;
    l.intermediate_size = 12288;
    l.num_heads = 32;
    l.num_kv_heads = 8;
    l.head_dim = 128;
    l.qkv_bias = false;
    l.qk_norm = true;
    l.vocab_size = 151936;
    l.rms_norm_eps = 1e-6f;
    // The Qwen3-VL preset's rotary base and context.
    l.rope_theta = {5000000.0f};
    l.max_position_embeddings = 262144;
    tavrin::llm::VisionParams& v = l.vision;
    v.variant = 1;
    v.num_layers = 27;
    v.hidden_size = 1152;
    v.intermediate_size = 4304;
    v.num_heads = 16;
    v.out_hidden_size = 4096;
    v.temporal_patch_size = 2;
    v.patch_size = 16;
    v.spatial_merge_size = 2;
    v.num_position_embeddings = 2304;
    // Leaves the tower's record without deepstack blocks; build_graph splices one embedding per
    // reference into the text and has no further vision features to pass on.
    v.deepstack_blocks.clear();
    p.patch_size = 32;
    return p;
}

std::string check_hidream_o1_config(const HiDreamO1Config& p) {
    const tavrin::llm::LLMConfig& l = p.llm;
    if (l.arch != tavrin::llm::LLMArch::QWEN3_VL) {
        return "the text stack must be the qwen3vl architecture";
    }
    // The width must divide by 4 because the patch embedder's bottleneck is hidden_size / 4. The
    // tests for positive values come before the modulo, so a num_kv_heads of 0 is refused by
    // short-circuit instead of dividing by zero.
    if (l.num_layers < 1 || l.hidden_size < 4 || l.hidden_size % 4 != 0 || l.intermediate_size < 1 || l.num_heads < 1 ||
        l.num_kv_heads < 1 || l.num_heads % l.num_kv_heads != 0 || l.head_dim < 2 || l.vocab_size < 1) {
        return "the text stack's sizes (" + n(l.num_layers) + " layers, width " + n(l.hidden_size) + ", " +
               n(l.num_heads) + "/" + n(l.num_kv_heads) + " heads of " + n(l.head_dim) + ") describe no network";
    }
    // The product is 16 * 2 = 32 for the default record. A different pixel patch would give pixel
    // tokens another image area than the vision tower's merged tokens.
    if (p.patch_size != l.vision.patch_size * l.vision.spatial_merge_size) {
        return "the pixel patch of " + n(p.patch_size) + " is not the vision tower's merged-token edge of " +
               n((int64_t)l.vision.patch_size * l.vision.spatial_merge_size);
    }
    // Vision embeddings replace rows of the text embedding table's output, so both must have the
    // same width.
    if (l.vision.out_hidden_size != l.hidden_size) {
        return "the vision tower gives " + n(l.vision.out_hidden_size) + " values per token, the text stack is " +
               n(l.hidden_size) + " wide";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Blocks

TimestepEmbedder::TimestepEmbedder(int64_t hidden) {
    // The block keys form the stored weight names, so renaming one breaks loading. The indices
    // skip 1 because the activation between the two layers has no weights.
    blocks["mlp.0"] = std::make_shared<Linear>(kTimestepFrequencies, hidden, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    // The factor 1000 stretches a timestep in 0..1 to the sinusoid's range: t = 0.25 is embedded
    // as 250.
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, t, kTimestepFrequencies, 10000, 1000.0f);  // [256, 1]
    e = as<Linear>(blocks["mlp.0"])->forward(ctx, e);
    // Overwrites the output of "mlp.0" in place, which is fine here because nothing else reads
    // that tensor.
    e = ggml_silu_inplace(ctx->ctx, e);
    return as<Linear>(blocks["mlp.2"])->forward(ctx, e);
}

BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t in, int64_t bottleneck, int64_t hidden) {
    // The first projection has no bias and the second has one; the flags decide which weights the
    // network expects. With the default sizes a patch goes 3072 -> 1024 -> 4096.
    blocks["proj1"] = std::make_shared<Linear>(in, bottleneck, false);
    blocks["proj2"] = std::make_shared<Linear>(bottleneck, hidden, true);
}

ggml_tensor* BottleneckPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<Linear>(blocks["proj1"])->forward(ctx, x);
    return as<Linear>(blocks["proj2"])->forward(ctx, x);
}

FinalLayer::FinalLayer(int64_t hidden, int64_t out) {
    blocks["linear"] = std::make_shared<Linear>(hidden, out, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return as<Linear>(blocks["linear"])->forward(ctx, x);
}

HiDreamO1Model::HiDreamO1Model(const HiDreamO1Config& params_in) : params(params_in) {
    const int64_t hidden = params.llm.hidden_size;
    // Values in one RGB patch: 32 * 32 * 3 = 3072. It is both the input width of x_embedder and
    // the output width of final_layer2, so an output token can be folded back into pixels. The
    // cast makes the product 64-bit.
    const int64_t patch = (int64_t)params.patch_size * params.patch_size * 3;
    blocks["language_model"] = std::make_shared<tavrin::llm::TextModel>(params.llm, "llm.text");
    blocks["t_embedder1"] = std::make_shared<TimestepEmbedder>(hidden);
    blocks["x_embedder"] = std::make_shared<BottleneckPatchEmbed>(patch, hidden / 4, hidden);
    blocks["final_layer2"] = std::make_shared<FinalLayer>(hidden, patch);
}

// This accessor and the three after it return references to blocks owned by the blocks map, so
// they are valid as long as the model is. The cast type must match the one constructed under the
// same key.
tavrin::llm::TextModel& HiDreamO1Model::language_model() {
    return *as<tavrin::llm::TextModel>(blocks["language_model"]);
}
TimestepEmbedder& HiDreamO1Model::t_embedder() {
    return *as<TimestepEmbedder>(blocks["t_embedder1"]);
}
BottleneckPatchEmbed& HiDreamO1Model::x_embedder() {
    return *as<BottleneckPatchEmbed>(blocks["x_embedder"]);
}
FinalLayer& HiDreamO1Model::final_layer() {
    return *as<FinalLayer>(blocks["final_layer2"]);
}

// ---------------------------------------------------------------------------------------------
// Host tables

int64_t generated_image_start(const tavrin::Tensor<int>& image_token_mask, int64_t text_tokens) {
    // Without a mask the image is taken to follow the text directly. check_inputs and build_graph
    // both call this function, so the range that is tested is the range that is sliced.
    if (image_token_mask.empty()) {
        return text_tokens;
    }
    const auto& v = image_token_mask.values();
    const auto it = std::find_if(v.begin(), v.end(), [](int m) { return m != 0; });
    // With no nonzero entry, find_if returns end and the result is the mask's length N.
    // check_inputs then refuses it, since start + U > N for an image of at least one patch.
    return (int64_t)(it - v.begin());
}

void build_hidream_o1_mask(const tavrin::Tensor<int>& token_types, std::vector<float>& mask) {
    const int64_t N = token_types.numel();
    // Resets the whole buffer to "visible", so nothing remains from an earlier step's mask. At the
    // limit of 16384 tokens this is 16384 * 16384 * 4 bytes = 1 GiB.
    mask.assign((size_t)(N * N), 0.0f);
    // The mask is added to attention scores before the softmax, where minus infinity becomes a
    // weight of exactly zero.
    const float blocked = -std::numeric_limits<float>::infinity();
    const int* types = token_types.data();
    for (int64_t q = 0; q < N; ++q) {
        if (types[q] > 0) {
            continue;
        }
        float* row = mask.data() + q * N;
        // Blocks the keys after q and keeps q itself visible, so no row is fully blocked. With
        // types {0, 0, 1, 1}, row 0 blocks keys 1 to 3, row 1 blocks keys 2 and 3, and rows 2 and
        // 3 stay zero. For the last q the range is empty.
        std::fill(row + q + 1, row + N, blocked);
    }
}

// ---------------------------------------------------------------------------------------------
// Runner

HiDreamO1Runner::HiDreamO1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : HiDreamO1Runner(backend, tensor_storage_map, prefix, hidream_o1_params(), std::move(manager)) {}

// The caller's record is wrapped as if it had been probed, with no error attached, and
// build_network receives the config check to apply to it. The other constructor delegates here, so
// both take the same path.
HiDreamO1Runner::HiDreamO1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const HiDreamO1Config& params_in,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, Probed{params_in, ""}, std::move(manager)) {
    build_network(tensor_storage_map, prefix, check_hidream_o1_config);
}

std::string HiDreamO1Runner::latent_size_problem(int64_t width, int64_t height) const {
    const int64_t p = config.patch_size;
    // The comparison with p is needed besides the remainders: 0 and -32 are also multiples of 32.
    // A side of 1000 is refused here (1000 % 32 = 8), although build_graph itself could pad it.
    if (width < p || height < p || width % p != 0 || height % p != 0) {
        return "HiDream-O1 generates images whose sides are multiples of " + n(p) + " pixels, not " + n(width) + " x " +
               n(height);
    }
    return "";
}

tavrin::Tensor<float> HiDreamO1Runner::compute(int n_threads, const DiffusionParams& dp) {
    // The common inputs are tested first and the record only if they passed, so the first problem
    // is the one reported. The dereferences below depend on both tests.
    std::string error = missing_diffusion_inputs(dp);
    const HiDreamO1Extra* extra = diffusion_extra<HiDreamO1Extra>(dp);
    if (error.empty() && extra == nullptr) {
        error = "the call carries no HiDream-O1 record";
    } else if (error.empty() &&
               (extra->input_ids == nullptr || extra->input_pos == nullptr || extra->token_types == nullptr)) {
        error = "the HiDream-O1 record lacks the token ids, positions or token types of the prompt";
    }
    if (refused(error)) {
        return {};
    }
    // Static, so the references chosen below stay valid for the whole call; absent embeddings or
    // references become empty lists, which the loops further on simply skip.
    static const Embeds empty_image_embeds;
    static const std::vector<tavrin::Tensor<float>> empty_images;
    return compute(n_threads, *dp.x, *dp.timesteps, *extra->input_ids, *extra->input_pos, *extra->token_types,
                   extra->image_token_mask != nullptr ? *extra->image_token_mask : empty_int_tensor(),
                   extra->image_embeds != nullptr ? *extra->image_embeds : empty_image_embeds,
                   dp.ref_latents != nullptr ? *dp.ref_latents : empty_images);
}

std::string HiDreamO1Runner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<int>& input_pos,
                                          const tavrin::Tensor<int>& token_types,
                                          const tavrin::Tensor<int>& image_token_mask, const Embeds& image_embeds,
                                          const std::vector<tavrin::Tensor<float>>& ref_images) const {
    // Comes first because the tests below measure the inputs against the config, which means
    // little if the network was not built.
    if (const std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    // Accepts three or four dimensions; the extent tests then require three channels and a batch
    // of one. It serves the noisy image and the references alike.
    auto image_ok = [](const tavrin::Tensor<float>& t) {
        if (t.empty() || t.dim() < 3 || t.dim() > 4) {
            return false;
        }
        const auto e = ggml_extents(t);
        return e[0] >= 1 && e[1] >= 1 && e[2] == 3 && e[3] == 1;
    };
    if (!image_ok(x)) {
        return "the image " + shape_text(ggml_extents(x)) + " is not one RGB image [W, H, 3, 1]";
    }
    if (timesteps.empty()) {
        return "no timestep was given";
    }
    const int64_t T = input_ids.numel();
    if (T < 1) {
        return "the prompt holds no tokens";
    }
    for (int id : input_ids.values()) {
        // An id selects a row of the embedding table, so one outside 0..vocab_size - 1 would read
        // past it.
        if (id < 0 || id >= config.llm.vocab_size) {
            return "token id " + n(id) + " is outside the table of " + n(config.llm.vocab_size) + " rows";
        }
    }
    const int64_t N = token_types.numel();
    // Tested before anything of size N x N is allocated; the attention mask grows with the square
    // of N.
    if (N > kMaxSequenceTokens) {
        return "a sequence of " + n(N) + " tokens is longer than the " + n(kMaxSequenceTokens) + " the network takes";
    }
    // Four position planes of N values each, so 1124 tokens need 4496 values. build_graph flattens
    // them, which is why the total is tested and not the shape.
    if (input_pos.numel() != 4 * N) {
        return "the positions hold " + n(input_pos.numel()) + " values for " + n(N) + " tokens (expected " + n(4 * N) +
               ")";
    }
    if (!image_token_mask.empty() && image_token_mask.numel() != N) {
        return "the image-token mask holds " + n(image_token_mask.numel()) + " values for " + n(N) + " tokens";
    }
    const int64_t p = config.patch_size;
    const int64_t U = patch_tokens(x, p);
    int64_t R = 0;
    for (const auto& ref : ref_images) {
        if (!image_ok(ref)) {
            return "the reference image " + shape_text(ggml_extents(ref)) + " is not one RGB image [W, H, 3, 1]";
        }
        R += patch_tokens(ref, p);
    }
    // Ties the prompt's layout to the actual images. With 100 text tokens, a 1024 x 1024 image (32
    // * 32 = 1024 tokens) and no references, N must be 1124; a layout made for another size fails
    // here instead of inside the graph. It also refuses N = 0, as T and U are at least 1.
    if (T + U + R != N) {
        return "the condition lays out " + n(N) + " tokens, but " + n(T) + " text tokens, the image's " + n(U) +
               " and the references' " + n(R) + " make " + n(T + U + R) +
               " (the condition was made for another image size or other references)";
    }
    const int64_t start = generated_image_start(image_token_mask, T);
    // The output slice [start, start + U) must lie after the text and end within the sequence.
    if (start < T || start + U > N) {
        return "the image tokens at " + n(start) + " do not fit the sequence of " + n(N) + " tokens";
    }
    int64_t cursor = 0;
    for (const auto& [index, embed] : image_embeds) {
        const auto e = ggml_extents(embed);
        if (embed.empty() || embed.dim() > 3 || e[0] != config.llm.hidden_size || e[2] != 1 || e[3] != 1) {
            return "a vision embedding " + shape_text(e) + " is not [" + n(config.llm.hidden_size) + ", tokens]";
        }
        // Embeddings must come in ascending order without overlap, and the bound is T - 1 because
        // the last text row is replaced by the timestep. With T = 10, four tokens at 3 cover 3 to
        // 6 and set the cursor to 7; the next may start at 7 and must end by row 8. Starting the
        // cursor at 0 also rejects a negative index.
        if (index < cursor || index + e[1] > T - 1) {
            return "the vision embedding of " + n(e[1]) + " tokens at " + n(index) +
                   " overlaps another or leaves the text of " + n(T) + " tokens";
        }
        cursor = index + e[1];
    }
    return "";
}

tavrin::Tensor<float> HiDreamO1Runner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                               const tavrin::Tensor<float>& timesteps,
                                               const tavrin::Tensor<int>& input_ids,
                                               const tavrin::Tensor<int>& input_pos,
                                               const tavrin::Tensor<int>& token_types,
                                               const tavrin::Tensor<int>& image_token_mask, const Embeds& image_embeds,
                                               const std::vector<tavrin::Tensor<float>>& ref_images) {
    // The check is evaluated as an argument, before run_checked starts, while the graph is passed
    // as a callable. The lambda captures by reference, so it must not be kept beyond this call.
    return run_checked(
        n_threads,
        check_inputs(x, timesteps, input_ids, input_pos, token_types, image_token_mask, image_embeds, ref_images),
        (size_t)x.dim(), [&]() {
            return build_graph(x, timesteps, input_ids, input_pos, token_types, image_token_mask, image_embeds,
                               ref_images);
        });
}

ggml_cgraph* HiDreamO1Runner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<int>& input_pos,
                                          const tavrin::Tensor<int>& token_types,
                                          const tavrin::Tensor<int>& image_token_mask, const Embeds& image_embeds,
                                          const std::vector<tavrin::Tensor<float>>& ref_images) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    GGMLRunnerContext rc = get_context(gf);
    const int64_t p = config.patch_size;
    const int64_t T = input_ids.numel();
    const int64_t N = token_types.numel();
    const auto xe = ggml_extents(x);
    const int64_t W = xe[0], H = xe[1];
    const int64_t gw = ceil_div(W, p), gh = ceil_div(H, p);

    ggml_tensor* x_t = make_input_tensor(x);
    x_t = ggml_reshape_4d(g, x_t, W, H, 3, 1);                                                  // F32 [W, H, 3, 1]
    // Uses the first timestep and ignores further entries; the velocity scale at the end reads the
    // same value, so the two must stay in step.
    ggml_tensor* t_t = make_input_tensor(tavrin::Tensor<float>({1}, {timesteps.values()[0]}));  // F32 [1]
    ggml_tensor* ids = make_input_tensor(tavrin::Tensor<int>({T}, input_ids.values()));         // I32 [T]
    ggml_tensor* pos = make_input_tensor(tavrin::Tensor<int>({4 * N}, input_pos.values()));     // I32 [4 N]
    // Refills the member buffer for this graph. Its rows follow the order of token_types, so the
    // sequence assembled below must keep that same order.
    build_hidream_o1_mask(token_types, attention_mask);
    ggml_tensor* mask = make_input_tensor(tavrin::Tensor<float>({N, N}, attention_mask));  // F32 [N keys, N queries]

    tavrin::llm::TextModel& text = network_->language_model();
    ggml_tensor* h = text.embed(&rc, ids);  // [hidden, T]
    std::vector<std::pair<int, ggml_tensor*>> vision;
    for (const auto& [index, embed] : image_embeds) {
        ggml_tensor* e = make_input_tensor(embed);
        vision.emplace_back(index, ggml_reshape_2d(g, e, e->ne[0], e->ne[1]));  // F32 [hidden, m]
    }
    // Overwrites placeholder rows and leaves the length at T, so positions and token types still
    // line up. check_inputs has already confirmed widths and ranges.
    h = text.insert_image_embeds(&rc, h, vision);
    h = ggml_reshape_2d(g, h, h->ne[0], h->ne[1]);
    ggml_set_name(h, "hidream_o1.text_embeds");

    // The last text token, "<|tms_token|>", becomes the timestep embedding.
    ggml_tensor* e = network_->t_embedder().forward(&rc, t_t);  // [hidden, 1]
    ggml_tensor* prefix_tokens = e;
    // Takes the first T - 1 rows as a view and appends the timestep row, giving T rows again. With
    // T = 1 there is no text before the timestep, so the embedding alone is the prefix and no
    // zero-row view is made.
    if (T >= 2) {
        ggml_tensor* head = ggml_view_2d(g, h, h->ne[0], T - 1, h->nb[1], 0);
        prefix_tokens = ggml_ext_concat(g, head, e, 1, cpu_gemm_usable());
    }

    auto patches = [&](ggml_tensor* image) {
        // Padding goes on the right and bottom: a width of 1000 gets 32 * 32 - 1000 = 24 columns.
        // The crop after unpatchify relies on the image still starting at 0, 0. On a circular axis
        // the padding is told to wrap around.
        const int pad_w = (int)(ceil_div(image->ne[0], p) * p - image->ne[0]);
        const int pad_h = (int)(ceil_div(image->ne[1], p) * p - image->ne[1]);
        if (pad_w > 0 || pad_h > 0) {
            image = ggml_ext_pad(g, image, pad_w, pad_h, 0, 0, rc.circular_x, rc.circular_y);
        }
        return dit_patchify(g, image, (int)p, (int)p, true);  // [3 p p, tokens, 1]
    };
    ggml_tensor* pixels = patches(x_t);
    // References are appended behind the noisy image in list order, so the pixel rows are U image
    // tokens followed by R reference tokens.
    for (const auto& ref : ref_images) {
        const auto re = ggml_extents(ref);
        ggml_tensor* r = make_input_tensor(ref);
        r = ggml_reshape_4d(g, r, re[0], re[1], 3, 1);  // F32 [Wr, Hr, 3, 1]
        pixels = ggml_ext_concat(g, pixels, patches(r), 1, cpu_gemm_usable());
    }
    pixels = ggml_reshape_2d(g, pixels, pixels->ne[0], pixels->ne[1]);
    ggml_tensor* pixel_tokens = network_->x_embedder().forward(&rc, pixels);  // [hidden, U + R]
    ggml_set_name(pixel_tokens, "hidream_o1.pixel_tokens");

    // T prefix rows plus U + R pixel rows make the N rows that the mask and positions were sized
    // for.
    ggml_tensor* seq = ggml_ext_concat(g, prefix_tokens, pixel_tokens, 1, cpu_gemm_usable());
    seq = ggml_reshape_3d(g, seq, seq->ne[0], seq->ne[1], 1);  // [hidden, N, 1]
    ggml_tensor* out = text.forward(&rc, seq, pos, mask, {}, {}, nullptr, false);
    out = network_->final_layer().forward(&rc, out);  // [3 p p, N, 1]

    const int64_t start = generated_image_start(image_token_mask, T);
    // Keeps the generated image's rows and drops the outputs for text, timestep and references.
    // For the 100-token prompt and 1024 x 1024 image this is rows 100 to 1123.
    out = ggml_ext_slice(g, out, 1, start, start + gw * gh);
    // Takes the grid as rows first, then columns, and the final flag must match the one given to
    // dit_patchify so that values return to the pixels they came from.
    out = dit_unpatchify(g, out, gh, gw, (int)p, (int)p, true);  // [gw p, gh p, 3, 1]
    // Cuts off the padded rows, and the next test the padded columns, so the result has x's size
    // again for the subtraction. A 1000-wide image comes back 1024 wide and is cut to 1000.
    if (gh * p != H) {
        out = ggml_ext_slice(g, out, 1, 0, H);
    }
    if (gw * p != W) {
        out = ggml_ext_slice(g, out, 0, 0, W);
    }
    ggml_set_name(out, "hidream_o1.x_hat");
    const float t = timesteps.values()[0];
    // The scale is computed on the host: t = 0.75 gives 1 / 0.25 = 4. At t = 1 the floor of 1e-6
    // caps the factor at about a million instead of dividing by zero.
    out = ggml_scale(g, ggml_sub(g, x_t, out), 1.0f / std::max(1.0f - t, 1e-6f));
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::hidream_o1

std::string fill_hidream_o1_call(const DiffusionCallInputs& inputs, DiffusionParams& params) {
    if (inputs.condition == nullptr) {
        return "HiDream-O1 passes are not batched";
    }
    const TavrinCondition& condition = *inputs.condition;
    // The record holds plain pointers into the condition, so the condition must outlive the use of
    // params. Emplacing it replaces whatever extra record params held before.
    HiDreamO1Extra& hidream = params.extra.emplace<HiDreamO1Extra>();
    // The per-prompt layout of the conditioner; the image-token mask is its aux_ids.
    auto ints = [](const tavrin::Tensor<int>& t) { return t.empty() ? nullptr : &t; };
    // An empty tensor becomes a null pointer. For the ids, positions and token types compute then
    // refuses the call; a null mask or null embeddings are allowed and mean there are none.
    hidream.input_ids = ints(condition.input_ids);
    hidream.input_pos = ints(condition.input_pos);
    hidream.token_types = ints(condition.token_types);
    hidream.image_token_mask = ints(condition.aux_ids);
    hidream.image_embeds = condition.image_embeds.empty() ? nullptr : &condition.image_embeds;
    // The pixel copies of the references belong to this condition's layout.
    params.ref_latents = condition.ref_latents.empty() ? nullptr : &condition.ref_latents;
    return {};
}
