/*
 * Builds a convolutional image autoencoder as a tree of named blocks and converts its latents to
 * and from the diffusion model's. The constructor probes the stored weights for the attention
 * projection kind and the decoder width, then builds and initialises the tree; _compute wraps one
 * encode or decode in a graph. After encoding, encoder_output_to_latents picks or samples the
 * latent and vae_to_diffusion_latents normalises it; before decoding, diffusion_to_vae_latents
 * undoes that. FLUX.2 versions differ at each of these steps: their latents are folded 2x2 into
 * 128 channels and normalised by stored statistics.
 */
#include "model/vae/auto_encoder_kl.h"

#include <cmath>

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"
#include "core/tensor/tensor_arith.h"
#include "core/tensor/tensor_numeric.h"
#include "core/tensor/tensor_shape_ops.h"
#include "core/base/util.h"
#include "model/common/graph_prelude.h"

namespace {

using tavrin::graph_prelude::as;

// Makes the key of a block within a level: child("up", 3, "block.0") is "up.3.block.0".
// Constructors store blocks under these strings and forward methods look them up again, so both
// must spell them alike; they also form part of the weight names.
std::string child(const std::string& kind, int level, const std::string& rest) {
    return kind + "." + std::to_string(level) + "." + rest;
}

// Scale and shift between the autoencoder's latents and the diffusion model's, per version (1 and 0
// for FLUX.2, which normalises with its statistics instead).
std::pair<float, float> latent_scale_shift(int version) {
    const AutoencoderTraits& ae = version_traits(version).autoencoder;
    return {ae.kl_scale, ae.kl_shift};
}

// The 32 channels of the FLUX.2 latent times the 4 positions of a 2x2 patch. The statistics hold
// one entry for each.
constexpr int kFlux2Channels = 128;

}  // namespace

// Starts from the struct's defaults and changes only what the version's layout needs; quant4 is
// the default layout itself.
AutoEncoderKLConfig AutoEncoderKLConfig::for_version(int version) {
    AutoEncoderKLConfig c;
    switch (version_traits(version).autoencoder.kl) {
        case KLLayout::flux2:
            c.z_channels = 32;
            c.embed_dim = 32;
            break;
        case KLLayout::plain16:
            // Without the two quant convolutions the encoder's output and the decoder's input are
            // used directly, so embed_dim plays no part in building the model.
            c.use_quant = false;
            c.z_channels = 16;
            break;
        case KLLayout::quant4:
            break;
    }
    return c;
}

// ---- blocks --------------------------------------------------------------------------------------

AttnBlock::AttnBlock(int64_t channels_in, bool linear) : channels(channels_in), use_linear_projection(linear) {
    blocks["norm"] = std::make_shared<GroupNorm32>(channels);
    make_projections();
}

// Fills the same four keys on every call, so a second call after use_linear_projection has changed
// replaces the earlier projections.
void AttnBlock::make_projections() {
    for (const char* name : {"q", "k", "v", "proj_out"}) {
        if (use_linear_projection) {
            blocks[name] = std::make_shared<Linear>(channels, channels);
        } else {
            blocks[name] = std::make_shared<Conv2d>(channels, channels, std::make_pair(1, 1));
        }
    }
}

// Creates no tensors of its own; it lets the stored proj_out weight overrule the projection kind
// chosen at construction. It replaces child blocks, so it has to run before those children receive
// their tensors. Without a stored weight the constructor's choice stands.
void AttnBlock::init_params(ggml_context*, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const auto it = tensor_storage_map.find(prefix + "proj_out.weight");
    if (it == tensor_storage_map.end()) {
        return;
    }
    const int n_dims = it->second.n_dims;
    // A linear weight has 2 dimensions and a 1x1 convolution weight has 4. Rebuilding happens only
    // on a mismatch, and another dimension count leaves the choice alone.
    if ((n_dims == 2 && !use_linear_projection) || (n_dims == 4 && use_linear_projection)) {
        use_linear_projection = n_dims == 2;
        make_projections();
    }
}

ggml_tensor* AttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    ggml_tensor* h = as<GroupNorm>(blocks["norm"])->forward(ctx, x);
    auto tokens = [&](ggml_tensor* t) {  // [W, H, C, N] -> [C, W*H, N]
        return ggml_reshape_3d(c, ggml_cont(c, ggml_permute(c, t, 1, 2, 0, 3)), C, W * H, N);
    };
    auto project = [&](const char* name, ggml_tensor* t) { return as<UnaryBlock>(blocks[name])->forward(ctx, t); };
    ggml_tensor *q, *k, *v;
    // The linear projections work on dimension 0, so the channels must be moved there first. The
    // convolutions need the [W, H, C, N] image, so there the reordering follows the projection.
    // Both branches end with q, k and v as [C, W*H, N].
    if (use_linear_projection) {
        h = tokens(h);
        q = project("q", h);
        k = project("k", h);
        v = project("v", h);
    } else {
        q = tokens(project("q", h));
        k = tokens(project("k", h));
        v = tokens(project("v", h));
    }
    // Each pixel is one token that attends to all pixels of its own image: a 64x64 feature map
    // gives 4096 tokens, so the number of token pairs grows with the square of the area.
    h = ggml_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled);  // [C, W*H, N]
    if (use_linear_projection) {
        h = project("proj_out", h);
        // Swapping the first two dimensions gives [W*H, C, N], which then unfolds to the image
        // shape. ggml_cont is needed because a permuted view is not contiguous and cannot be
        // reshaped.
        h = ggml_reshape_4d(c, ggml_cont(c, ggml_permute(c, h, 1, 0, 2, 3)), W, H, C, N);
    } else {
        h = ggml_reshape_4d(c, ggml_cont(c, ggml_permute(c, h, 1, 0, 2, 3)), W, H, C, N);
        h = project("proj_out", h);
    }
    // The residual sum needs h back in the shape of x, which is why the projections keep the
    // channel count.
    return ggml_add(c, x, h);
}

// Level i has width ch * ch_mult[i]. With ch 128 and ch_mult {1, 2, 4, 4} the widths are 128, 256,
// 512 and 512, and the middle blocks run at 512.
Encoder::Encoder(int ch, const std::vector<int>& ch_mult, int num_res_blocks_in, int in_channels, int z_channels,
                 int double_z, bool use_linear_projection)
    : num_levels(static_cast<int>(ch_mult.size())), num_res_blocks(num_res_blocks_in) {
    GGML_ASSERT(num_levels >= 1);
    blocks["conv_in"] =
        std::make_shared<Conv2d>(in_channels, ch, std::make_pair(3, 3), std::make_pair(1, 1), std::make_pair(1, 1));
    int width = ch;
    for (int i = 0; i < num_levels; ++i) {
        const int out = ch * ch_mult[static_cast<size_t>(i)];
        for (int j = 0; j < num_res_blocks; ++j) {
            blocks[child("down", i, "block." + std::to_string(j))] = std::make_shared<ResnetBlock>(width, out);
            // Only the first block of a level can change the width; the following ones map out to
            // out.
            width = out;
        }
        // The last level keeps its resolution, so four levels have three downsampling blocks. The
        // forward method repeats this condition and must change with it.
        if (i + 1 < num_levels) {
            blocks[child("down", i, "downsample")] = std::make_shared<DownSampleBlock>(width, width, true);
        }
    }
    blocks["mid.block_1"] = std::make_shared<ResnetBlock>(width, width);
    blocks["mid.attn_1"] = std::make_shared<AttnBlock>(width, use_linear_projection);
    blocks["mid.block_2"] = std::make_shared<ResnetBlock>(width, width);
    blocks["norm_out"] = std::make_shared<GroupNorm32>(width);
    // double_z doubles the output to hold mean and log-variance: 16 << 1 is 32 channels, while 16
    // << 0 stays 16.
    blocks["conv_out"] = std::make_shared<Conv2d>(width, z_channels << double_z, std::make_pair(3, 3),
                                                  std::make_pair(1, 1), std::make_pair(1, 1));
}

// Walks the levels with the same loops and bounds as the constructor, then the middle blocks and
// the output layers, so every key it asks for was created there.
ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = as<Conv2d>(blocks["conv_in"])->forward(ctx, x);
    for (int i = 0; i < num_levels; ++i) {
        for (int j = 0; j < num_res_blocks; ++j) {
            h = as<ResnetBlock>(blocks[child("down", i, "block." + std::to_string(j))])->forward(ctx, h);
        }
        if (i + 1 < num_levels) {
            h = as<DownSampleBlock>(blocks[child("down", i, "downsample")])->forward(ctx, h);
        }
    }
    h = as<ResnetBlock>(blocks["mid.block_1"])->forward(ctx, h);
    h = as<AttnBlock>(blocks["mid.attn_1"])->forward(ctx, h);
    h = as<ResnetBlock>(blocks["mid.block_2"])->forward(ctx, h);
    h = as<GroupNorm>(blocks["norm_out"])->forward(ctx, h, true, true);
    return as<Conv2d>(blocks["conv_out"])->forward(ctx, h);
}

// Mirrors the encoder from the deepest level up. With ch 128 and ch_mult {1, 2, 4, 4} it starts at
// 512 and passes through widths 512, 512, 256 and 128.
Decoder::Decoder(int ch, int out_ch, const std::vector<int>& ch_mult, int num_res_blocks_in, int z_channels,
                 bool use_linear_projection)
    : num_levels(static_cast<int>(ch_mult.size())), num_res_blocks(num_res_blocks_in) {
    GGML_ASSERT(num_levels >= 1);
    int width = ch * ch_mult.back();
    blocks["conv_in"] =
        std::make_shared<Conv2d>(z_channels, width, std::make_pair(3, 3), std::make_pair(1, 1), std::make_pair(1, 1));
    blocks["mid.block_1"] = std::make_shared<ResnetBlock>(width, width);
    blocks["mid.attn_1"] = std::make_shared<AttnBlock>(width, use_linear_projection);
    blocks["mid.block_2"] = std::make_shared<ResnetBlock>(width, width);
    for (int i = num_levels - 1; i >= 0; --i) {
        const int out = ch * ch_mult[static_cast<size_t>(i)];
        // The bound is inclusive: a decoder level has one residual block more than an encoder
        // level, so num_res_blocks 2 gives block.0 to block.2.
        for (int j = 0; j <= num_res_blocks; ++j) {
            blocks[child("up", i, "block." + std::to_string(j))] = std::make_shared<ResnetBlock>(width, out);
            width = out;
        }
        // Level 0 is already at the output resolution and gets no upsampling block.
        if (i > 0) {
            blocks[child("up", i, "upsample")] = std::make_shared<UpSampleBlock>(width, width);
        }
    }
    blocks["norm_out"] = std::make_shared<GroupNorm32>(width);
    blocks["conv_out"] =
        std::make_shared<Conv2d>(width, out_ch, std::make_pair(3, 3), std::make_pair(1, 1), std::make_pair(1, 1));
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_tensor* h = as<Conv2d>(blocks["conv_in"])->forward(ctx, z);
    h = as<ResnetBlock>(blocks["mid.block_1"])->forward(ctx, h);
    h = as<AttnBlock>(blocks["mid.attn_1"])->forward(ctx, h);
    h = as<ResnetBlock>(blocks["mid.block_2"])->forward(ctx, h);
    // Level numbers follow the stored names, in which 0 is the finest level, so the levels run in
    // descending order.
    for (int i = num_levels - 1; i >= 0; --i) {
        for (int j = 0; j <= num_res_blocks; ++j) {
            h = as<ResnetBlock>(blocks[child("up", i, "block." + std::to_string(j))])->forward(ctx, h);
        }
        if (i > 0) {
            h = as<UpSampleBlock>(blocks[child("up", i, "upsample")])->forward(ctx, h);
        }
    }
    h = as<GroupNorm>(blocks["norm_out"])->forward(ctx, h, true, true);
    return as<Conv2d>(blocks["conv_out"])->forward(ctx, h);
}

// The decoder takes its own base width, which may differ from c.ch, while the encoder always uses
// c.ch. The quant convolutions exist only when use_quant is set, and encode and decode test the
// same flag before looking them up.
AutoEncoderKLModel::AutoEncoderKLModel(const AutoEncoderKLConfig& c, int decoder_ch, bool use_linear_projection)
    : config(c) {
    blocks["decoder"] = std::make_shared<Decoder>(decoder_ch, c.out_ch, c.ch_mult, c.num_res_blocks, c.z_channels,
                                                  use_linear_projection);
    if (c.use_quant) {
        blocks["post_quant_conv"] = std::make_shared<Conv2d>(c.z_channels, c.embed_dim, std::make_pair(1, 1));
    }
    blocks["encoder"] = std::make_shared<Encoder>(c.ch, c.ch_mult, c.num_res_blocks, c.in_channels, c.z_channels,
                                                  c.double_z, use_linear_projection);
    if (c.use_quant) {
        blocks["quant_conv"] =
            std::make_shared<Conv2d>(c.embed_dim << c.double_z, c.z_channels << c.double_z, std::make_pair(1, 1));
    }
}

// Returns the raw encoder output, with mean and log-variance still together when double_z is set;
// splitting and sampling happen outside the model.
ggml_tensor* AutoEncoderKLModel::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = as<Encoder>(blocks["encoder"])->forward(ctx, x);
    if (config.use_quant) {
        h = as<Conv2d>(blocks["quant_conv"])->forward(ctx, h);
    }
    return h;
}

ggml_tensor* AutoEncoderKLModel::decode(GGMLRunnerContext* ctx, ggml_tensor* z) {
    if (config.use_quant) {
        z = as<Conv2d>(blocks["post_quant_conv"])->forward(ctx, z);
    }
    // Without post_quant_conv, z is still the caller's tensor, so this renames that tensor.
    ggml_set_name(z, "vae_decoder_input");
    ggml_tensor* h = as<Decoder>(blocks["decoder"])->forward(ctx, z);
    ggml_set_name(h, "vae_decoded");
    return h;
}

// ---- runner --------------------------------------------------------------------------------------

AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, int version, std::shared_ptr<DeviceResidencyManager> manager)
    : AutoEncoderKL(backend, tensor_storage_map, prefix, version, std::move(manager),
                    AutoEncoderKLConfig::for_version(version)) {}

// The order matters: both probes must finish before the model is built, because its block types
// and widths depend on them, and the model must exist before init creates its tensors.
AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, int version_in, std::shared_ptr<DeviceResidencyManager> manager,
                             const AutoEncoderKLConfig& config)
    : VAE(version_in, backend, prefix, std::move(manager)) {
    std::tie(scale_factor, shift_factor) = latent_scale_shift(version);

    // One probe for every attention block; each block still follows its own stored weight.
    for (const auto& [name, ts] : tensor_storage_map) {
        // The first matching weight sets the starting choice for encoder and decoder alike, since
        // AttnBlock::init_params can still correct a single block.
        if (tavrin::starts_with(name, prefix) && tavrin::ends_with(name, "attn_1.proj_out.weight")) {
            use_linear_projection = ts.n_dims == 2;
            break;
        }
    }

    // The decoder may be narrower than the encoder (some distilled decoders are).
    decoder_ch = config.ch;
    const std::string conv_in = prefix.empty() ? "decoder.conv_in.weight" : prefix + ".decoder.conv_in.weight";
    const auto it = tensor_storage_map.find(conv_in);
    // ne[3] of a convolution weight is its output channel count, here the decoder's deepest width,
    // ch * ch_mult.back(). A weight of 384 channels with a last multiplier of 4 gives decoder_ch
    // 96.
    if (it != tensor_storage_map.end() && it->second.n_dims >= 4 && it->second.ne[3] > 0) {
        const int64_t extent = it->second.ne[3];
        const int m = config.ch_mult.empty() ? 0 : config.ch_mult.back();
        // A width that is not a multiple of the last multiplier cannot come from this layout, so
        // the encoder's ch stays in use and a warning is logged.
        if (m >= 1 && extent % m == 0) {
            decoder_ch = static_cast<int>(extent / m);
            LOG_INFO("vae decoder: ch = %d", decoder_ch);
        } else {
            LOG_WARN("vae decoder: failed to infer ch from %s (%lld / %d)", conv_in.c_str(),
                     static_cast<long long>(extent), m);
        }
    }

    ae = std::make_shared<AutoEncoderKLModel>(config, decoder_ch, use_linear_projection);
    init_ok = ae->init(get_params_ctx(), tensor_storage_map, prefix);
    // The statistics belong to no block of the tree, so they are created here and
    // get_param_tensors has to list them separately.
    if (tavrin_version_uses_flux2_vae(version)) {
        running_mean = ggml_new_tensor_1d(get_params_ctx(), GGML_TYPE_F32, kFlux2Channels);
        running_var = ggml_new_tensor_1d(get_params_ctx(), GGML_TYPE_F32, kFlux2Channels);
    }
}

// For FLUX.2 the graph has already dropped the log-variance and folded 2x2, so 32 << 2 gives 128;
// other versions report the mean and log-variance channels together.
int AutoEncoderKL::get_encoder_output_channels(int) {
    const AutoEncoderKLConfig& c = ae->config;
    return tavrin_version_uses_flux2_vae(version) ? c.z_channels << 2 : c.z_channels << c.double_z;
}

// Builds and runs one graph for either direction. For FLUX.2 the 2x2 folding is part of the graph,
// so callers see only the 128-channel form.
tavrin::Tensor<float> AutoEncoderKL::_compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) {
    const bool flux2 = tavrin_version_uses_flux2_vae(version);
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
        ggml_tensor* x = make_input_tensor(z);  // F32 [W, H, C, N]
        GGMLRunnerContext rctx = get_context(gf);
        ggml_context* c = compute_ctx();
        ggml_tensor* out = nullptr;
        if (decode_graph) {
            if (flux2) {
                // [W, H, 4C, N] -> [2W, 2H, C, N]: channel 4c + 2dy + dx of (w, h) to channel c of (2w+dx, 2h+dy).
                const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
                // Example with [32, 32, 128, 1]: the shapes run [1024, 4, 32, 1], [4, 1024, 32,
                // 1], [2, 2, 32, 1024], [2, 32, 2, 1024] and finally [64, 64, 32, 1]. C must be a
                // multiple of 4.
                x = ggml_reshape_4d(c, x, W * H, 4, C / 4, N);
                x = ggml_cont(c, ggml_permute(c, x, 1, 0, 2, 3));
                x = ggml_reshape_4d(c, x, 2, 2, W, (C / 4) * H * N);
                x = ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3));
                x = ggml_reshape_4d(c, x, 2 * W, 2 * H, C / 4, N);
            }
            out = ae->decode(&rctx, x);
        } else {
            out = ae->encode(&rctx, x);
            if (flux2) {
                // The mean, folded 2x2: channel c of (2w+dx, 2h+dy) to channel 4c + 2dy + dx of (w, h).
                out = ggml_ext_chunk(c, out, 2, 2)[0];
                const int64_t W = out->ne[0], H = out->ne[1], C = out->ne[2], N = out->ne[3];
                // The inverse of the unfolding above: [64, 64, 32, 1] becomes [2, 32, 2, 1024],
                // [2, 2, 32, 1024], [4, 1024, 32, 1], [1024, 4, 32, 1] and [32, 32, 128, 1]. W and
                // H must be even, or the halved sizes no longer match the element count and the
                // reshape asserts.
                out = ggml_reshape_4d(c, out, 2, W / 2, 2, (H / 2) * C * N);
                out = ggml_cont(c, ggml_ext_torch_permute(c, out, 0, 2, 1, 3));
                out = ggml_reshape_4d(c, out, 4, (W / 2) * (H / 2), C, N);
                out = ggml_cont(c, ggml_permute(c, out, 1, 0, 2, 3));
                out = ggml_reshape_4d(c, out, W / 2, H / 2, 4 * C, N);
            }
        }
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    return take_output_tensor(compute(get_graph, n_threads, false), static_cast<size_t>(z.dim()));
}

tavrin::Tensor<float> AutoEncoderKL::encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                               std::shared_ptr<RNG> rng) {
    // The encode graph has already reduced the output to the mean, so there is nothing left to
    // split or sample.
    if (tavrin_version_uses_flux2_vae(version)) {
        return moments;
    }
    std::vector<tavrin::Tensor<float>> halves = moments.chunk(2, 2);  // mean, log-variance
    // These versions take the mean as the latent: no noise is drawn and rng is left untouched.
    if (version_traits(version).autoencoder.raw_mean) {
        return std::move(halves[0]);
    }
    // Clamping bounds the exponential. Half the log-variance is the log of the standard deviation,
    // so the deviation stays between exp(-15), about 3e-7, and exp(10), about 22026.
    tavrin::Tensor<float> std_dev = tavrin::ops::clamp(halves[1], -30.0f, 20.0f);
    std_dev *= 0.5f;
    std_dev = tavrin::ops::exp(std_dev);
    tavrin::Tensor<float> noise = tavrin::randn_same_shape(halves[0], rng);
    return std::move(halves[0]) + std::move(std_dev) * noise;
}

// Gives the mean and standard deviation of each channel, shaped to broadcast over latents of the
// given rank. On false the outputs are not written. The rank must be at least 3, because the
// channels sit in dimension 2.
bool AutoEncoderKL::flux2_statistics(size_t rank, tavrin::Tensor<float>* mean, tavrin::Tensor<float>* std_dev) {
    GGML_ASSERT(tavrin_version_uses_flux2_vae(version));
    GGML_ASSERT(running_mean != nullptr && running_var != nullptr);
    const std::vector<ggml_tensor*> stats = {running_mean, running_var};
    std::shared_ptr<DeviceResidencyManager> m = manager();
    // This read happens outside any graph computation, so the manager must be asked explicitly to
    // bring the two tensors in.
    if (m && !m->prepare_params(stats)) {
        LOG_ERROR("failed to load FLUX.2 VAE batch normalization statistics");
        return false;
    }
    std::vector<float> mv(kFlux2Channels), vv(kFlux2Channels);
    const bool loaded = running_mean->buffer != nullptr && running_mean->data != nullptr &&
                        running_var->buffer != nullptr && running_var->data != nullptr;
    if (loaded) {
        ggml_backend_tensor_get(running_mean, mv.data(), 0, mv.size() * sizeof(float));
        ggml_backend_tensor_get(running_var, vv.data(), 0, vv.size() * sizeof(float));
    }
    // The values are already copied to host vectors. Releasing before the check below means the
    // not-loaded path gives the tensors back too.
    if (m) {
        m->release_compute_backend_params(stats);
    }
    if (!loaded) {
        LOG_ERROR("FLUX.2 VAE batch normalization statistics are not loaded");
        return false;
    }
    const float eps = version_traits(version).autoencoder.flux2_bn_eps;
    for (int c = 0; c < kFlux2Channels; ++c) {
        const float mu = mv[static_cast<size_t>(c)];
        const float var = vv[static_cast<size_t>(c)];
        // One bad channel refuses the whole set; a NaN or a negative variance would otherwise
        // spread through the square root into the latents.
        if (!std::isfinite(mu) || !std::isfinite(var) || var < 0.0f) {
            LOG_ERROR("invalid FLUX.2 VAE batch normalization statistics at channel %d", c);
            return false;
        }
        // eps is added under the root, so with a positive eps a channel of zero variance still
        // gives a usable divisor for vae_to_diffusion_latents.
        vv[static_cast<size_t>(c)] = std::sqrt(var + eps);
    }
    if (version_traits(version).autoencoder.flux2_stats_token_order) {
        // Packed channel 4 a + 2 ph + pw takes the statistic of token feature a + 32 (2 ph + pw).
        const std::vector<float> m0 = mv, v0 = vv;
        const int groups = kFlux2Channels / 4;
        // For c = 5, c % 4 is 1 and c / 4 is 1, so entry 32 * 1 + 1 = 33 is taken. Reading from
        // the copies matters, since writing in place would overwrite entries that are still
        // needed.
        for (int c = 0; c < kFlux2Channels; ++c) {
            const size_t f = static_cast<size_t>(groups * (c % 4) + c / 4);
            mv[static_cast<size_t>(c)] = m0[f];
            vv[static_cast<size_t>(c)] = v0[f];
        }
    }
    // All dimensions are 1 except the channels, so each statistic applies to every position and
    // batch entry of its channel.
    tavrin::Shape shape(rank, 1);
    shape[2] = kFlux2Channels;
    *mean = tavrin::Tensor<float>(shape, std::move(mv));
    *std_dev = tavrin::Tensor<float>(shape, std::move(vv));
    return true;
}

// The inverse of vae_to_diffusion_latents. An empty tensor means that the channel count was wrong
// or the statistics could not be read.
tavrin::Tensor<float> AutoEncoderKL::diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) {
    tavrin::Tensor<float> x = latents;
    // Latents that carry more channels than the FLUX.2 autoencoder's (SeFi-Image's dual-time
    // latents) hold the image part last.
    const ModelVersionTraits& row = version_traits(version);
    if (tavrin_version_uses_flux2_vae(version) && row.latent_channels > kFlux2Channels) {
        const int64_t channels = row.latent_channels;
        if (x.dim() < 3 || x.shape()[2] != channels) {
            LOG_ERROR("%s latents need %lld channels, got shape %s", row.name, static_cast<long long>(channels),
                      tavrin::shape_to_string(x.shape()).c_str());
            return {};
        }
        // Keeps the last 128 channels: with 160 latent channels this is the range 32 to 160.
        x = x.slice(2, channels - kFlux2Channels, channels);
    }
    if (tavrin_version_uses_flux2_vae(version)) {
        GGML_ASSERT(x.dim() > 2 && x.shape()[2] == kFlux2Channels);
        tavrin::Tensor<float> mean, std_dev;
        if (!flux2_statistics(static_cast<size_t>(x.dim()), &mean, &std_dev)) {
            return {};
        }
        // Computes x * std / scale + mean, the exact reverse of the steps in
        // vae_to_diffusion_latents; a change in one must be made in the other.
        x = std::move(x) * std_dev;
        x /= scale_factor;
        return std::move(x) + mean;
    }
    // Divide first, then shift: with scale 0.5 and shift 0.1, a latent of 1 becomes 2.1, and the
    // opposite method turns 2.1 back into 1.
    x /= scale_factor;
    x += shift_factor;
    return x;
}

// Normalises autoencoder latents for the diffusion model. For FLUX.2 it needs exactly 128 channels
// in dimension 2 and returns an empty tensor when the statistics cannot be read.
tavrin::Tensor<float> AutoEncoderKL::vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) {
    tavrin::Tensor<float> x = latents;
    if (tavrin_version_uses_flux2_vae(version)) {
        GGML_ASSERT(x.dim() > 2 && x.shape()[2] == kFlux2Channels);
        tavrin::Tensor<float> mean, std_dev;
        if (!flux2_statistics(static_cast<size_t>(x.dim()), &mean, &std_dev)) {
            return {};
        }
        // The mean comes off before the division, so each channel is centred first and then scaled
        // by its own deviation.
        x = std::move(x) - mean;
        x *= scale_factor;
        return std::move(x) / std_dev;
    }
    x -= shift_factor;
    x *= scale_factor;
    return x;
}

// Adds the tensors under their full stored names, which is how the loader's entries and these
// tensors are matched.
void AutoEncoderKL::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    ae->get_param_tensors(tensors, param_prefix);
    if (running_mean != nullptr) {
        // An empty prefix must not leave a leading dot: the names are then "bn.running_mean" and
        // "bn.running_var".
        const std::string base = param_prefix.empty() ? "bn." : param_prefix + ".bn.";
        for (auto [t, name] : {std::pair{running_mean, base + "running_mean"}, {running_var, base + "running_var"}}) {
            ggml_set_name(t, name.c_str());
            tensors[name] = t;
        }
    }
}

// Sets the factor on every convolution in the encoder, decoder and quant layers. Linear attention
// projections fail the cast and keep their behaviour.
void AutoEncoderKL::set_conv2d_scale(float scale) {
    std::vector<GGMLBlock*> all;
    ae->get_all_blocks(all);
    for (GGMLBlock* b : all) {
        if (auto* conv = dynamic_cast<Conv2d*>(b)) {
            conv->scale = scale;
        }
    }
}
