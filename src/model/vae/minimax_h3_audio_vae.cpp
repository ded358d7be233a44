/*
 * Builds and runs a stereo audio autoencoder as ggml graphs. Constructors register sub-blocks and
 * parameters under the names the weight file uses, and the forward methods only add nodes to a
 * graph, which run_graph then computes. Encoding sends both audio channels as a batch of two
 * through the convolutions, the causal attention and the mean projection, then normalises the
 * result; decoding undoes the normalisation and runs the vocoder for one channel at a time. The
 * runner must pass its size, loading and weight checks first, and encode and decode then validate
 * shape and length before any graph is built. Convolutions keep time on the first axis while the
 * attention part keeps features there, so encoding transposes between them.
 */
#include "model/vae/minimax_h3_audio_vae.h"

#include <algorithm>
#include <numeric>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "ggml-tavrin-cpu-audio.h"
#include "model/common/graph_prelude.h"

namespace tavrin::minimax_h3 {

namespace {

// Used by both branches of AudioSnake1D::forward, so the CPU operator and the plain ggml graph
// divide by the same alpha + eps.
constexpr float kSnakeEps = 1e-9f;
constexpr float kNormEps = 1e-5f;
// Passed to run_graph by both encode and decode. Decoding is node-hungry: at the default sizes
// BigVGAN goes through 7 stages x 3 kernels x 3 dilations = 63 activation and convolution steps
// per audio channel, 126 for stereo, each made of several nodes.
constexpr size_t kGraphNodes = 655360;

using tavrin::graph_prelude::as;

// Formats the first n_dims extents for error messages, for example "[800, 1, 2]". A count below 1
// still prints ne[0], so the pointer must refer to at least one extent.
std::string shape_text(const int64_t* ne, int n_dims) {
    std::string s = "[";
    for (int i = 0; i < std::max(n_dims, 1); ++i) {
        s += (i > 0 ? ", " : "") + std::to_string(ne[i]);
    }
    return s + "]";
}

// The int64_t seed makes the running product 64-bit. An empty list gives 1, which is how problem()
// turns down a record without strides, since 1 is not 800.
int64_t product(const std::vector<int>& v) {
    return std::accumulate(v.begin(), v.end(), int64_t{1}, [](int64_t a, int b) { return a * b; });
}

}  // namespace

// Returns the first broken rule as text. The order matters: the head count is known to be positive
// before the modulo below divides by it, and the kernel and stride lists are known to be equally
// long before they are indexed together.
std::string AudioVAEConfig::problem() const {
    if (encoder_dim <= 0 || latent_dim <= 0 || decoder_dim <= 0 || num_heads <= 0) {
        return "widths and the head count must be positive";
    }
    // encode and decode convert between samples and frames with the constant 800 rather than with
    // these lists, so both products must equal it. The defaults give 2*4*4*5*5 = 800 and
    // 5*5*2*2*2*2*2 = 800.
    if (product(encoder_rates) != kSamplesPerFrame || product(decoder_rates) != kSamplesPerFrame) {
        return "the encoder and decoder strides must each multiply to 800";
    }
    if (decoder_kernels.size() != decoder_rates.size()) {
        return "one decoder kernel per decoder stride is needed";
    }
    for (size_t i = 0; i < decoder_rates.size(); ++i) {
        // BigVGAN pads each transposed convolution by (kernel - stride) / 2. Only an even,
        // non-negative difference makes that padding exact, so that the stage multiplies the
        // length by exactly its stride; a difference of 0 passes too.
        if (decoder_rates[i] <= 0 || decoder_kernels[i] < decoder_rates[i] ||
            (decoder_kernels[i] - decoder_rates[i]) % 2 != 0) {
            return "each decoder kernel must exceed its stride by an even count";
        }
    }
    // The width halves once per decoder stage and must not reach 0. With the defaults it is 1024
    // >> 7 = 8 channels after the last stage.
    if ((decoder_dim >> decoder_rates.size()) < 1) {
        return "the decoder is too narrow for its stages";
    }
    // The attention averages its heads and then groups of features down to 32, which needs whole
    // groups. The defaults give 2048 / 8 = 256 features a head, so 8 per group.
    if (latent_dim % num_heads != 0 || (latent_dim / num_heads) % kLatentChannels != 0) {
        return "the attention's head width must be a multiple of 32";
    }
    // With no kernels, BigVGAN::forward would have no block outputs to sum and would divide by
    // zero when averaging them.
    if (resblock_kernels.empty() || resblock_dilations.empty()) {
        return "the decoder needs its residual kernels and dilations";
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Encoder

AudioSnake1D::AudioSnake1D(int64_t channels) : channels(channels) {}

// Only creates the tensor, with its shape taken from the constructor argument and not from the
// file; check_weights compares the two afterwards. The leading extent of 1 lets alpha broadcast
// over time, with one value per channel.
void AudioSnake1D::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    params["alpha"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, channels, 1);
}

// x F32 [T, C, B] -> [T, C, B].
ggml_tensor* AudioSnake1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* alpha = params["alpha"];
    // The custom CPU operator handles F32 input only and computes the activation in a single node.
    // Input whose samples are not adjacent in memory is made contiguous first.
    if (ctx->cpu_gemm && x->type == GGML_TYPE_F32) {
        ggml_tensor* xs = x->nb[0] == sizeof(float) && x->ne[3] == 1 ? x : ggml_cont(c, x);
        return ggml_tavrin_cpu_snake(c, xs, alpha, nullptr, kSnakeEps, false);
    }
    // The same formula from stock ggml operations. The epsilon keeps the quotient finite for a
    // channel whose alpha is 0: sin(0)^2 / 1e-9 = 0, so that channel passes through unchanged.
    ggml_tensor* e = ggml_ext_full(c, 1, 1, 1, 1, kSnakeEps);
    ggml_tensor* s = ggml_sin(c, ggml_mul(c, x, alpha));
    s = ggml_mul(c, s, s);
    return ggml_add(c, x, ggml_div(c, s, ggml_add(c, alpha, e)));
}

// A 7-tap kernel with dilation d spans 6d samples beyond its first, so padding 3d on both sides
// preserves the length; for d = 9 that is 27 on each side. The block.N keys are part of the weight
// names, so renumbering them makes the lookup in check_weights fail.
AudioEncoderResidualUnit::AudioEncoderResidualUnit(int64_t channels, int dilation) {
    blocks["block.0"] = std::make_shared<AudioSnake1D>(channels);
    blocks["block.1"] = std::make_shared<tavrin::ltxv::Conv1D>(channels, channels, 7, 1, 3 * dilation, dilation, true);
    blocks["block.2"] = std::make_shared<AudioSnake1D>(channels);
    blocks["block.3"] = std::make_shared<tavrin::ltxv::Conv1D>(channels, channels, 1, 1, 0, 1, true);
}

// The paddings keep the length, so the input is added whole (the sum made in the last
// convolution's store on the CPU).
ggml_tensor* AudioEncoderResidualUnit::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = as<AudioSnake1D>(blocks["block.0"])->forward(ctx, x);
    y = as<tavrin::ltxv::Conv1D>(blocks["block.1"])->forward(ctx, y);
    y = as<AudioSnake1D>(blocks["block.2"])->forward(ctx, y);
    // forward_add takes the unit's original input x as the addend, so x must still be the
    // untouched argument here; that is why the intermediate results go into y.
    return as<tavrin::ltxv::Conv1D>(blocks["block.3"])->forward_add(ctx, y, x);
}

AudioEncoderBlock::AudioEncoderBlock(int64_t width, int stride) {
    const int dilations[3] = {1, 3, 9};
    for (int i = 0; i < 3; ++i) {
        blocks["block." + std::to_string(i)] = std::make_shared<AudioEncoderResidualUnit>(width / 2, dilations[i]);
    }
    blocks["block.3"] = std::make_shared<AudioSnake1D>(width / 2);
    // Padding (stride + 1) / 2 with a kernel of 2 * stride divides a multiple of the stride
    // exactly. For stride 5 and length 800: (800 + 6 - 10) / 5 rounds down to 159, plus 1 is 160.
    // Rounding the padding down to 2 would give 159 and lose a step.
    blocks["block.4"] =
        std::make_shared<tavrin::ltxv::Conv1D>(width / 2, width, 2 * stride, stride, (stride + 1) / 2, 1, true);
}

ggml_tensor* AudioEncoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int i = 0; i < 3; ++i) {
        x = as<AudioEncoderResidualUnit>(blocks["block." + std::to_string(i)])->forward(ctx, x);
    }
    x = as<AudioSnake1D>(blocks["block.3"])->forward(ctx, x);
    return as<tavrin::ltxv::Conv1D>(blocks["block.4"])->forward(ctx, x);
}

// The width doubles before each block is built, so the default 64 becomes 128, 256, 512, 1024 and
// 2048. Block numbers run on without a gap: 0 is the input convolution, 1 to 5 the strided blocks,
// 6 the final snake and 7 the 3-tap output convolution. forward recomputes the same numbers from
// stages, so both must change together.
AudioEncoder::AudioEncoder(const AudioVAEConfig& config) : stages((int)config.encoder_rates.size()) {
    int64_t width = config.encoder_dim;
    blocks["block.0"] = std::make_shared<tavrin::ltxv::Conv1D>(1, width, 7, 1, 3, 1, true);
    for (int i = 0; i < stages; ++i) {
        width *= 2;
        blocks["block." + std::to_string(i + 1)] = std::make_shared<AudioEncoderBlock>(width, config.encoder_rates[i]);
    }
    blocks["block." + std::to_string(stages + 1)] = std::make_shared<AudioSnake1D>(width);
    blocks["block." + std::to_string(stages + 2)] =
        std::make_shared<tavrin::ltxv::Conv1D>(width, config.latent_dim, 3, 1, 1, 1, true);
}

ggml_tensor* AudioEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<tavrin::ltxv::Conv1D>(blocks["block.0"])->forward(ctx, x);
    for (int i = 1; i <= stages; ++i) {
        x = as<AudioEncoderBlock>(blocks["block." + std::to_string(i)])->forward(ctx, x);
    }
    x = as<AudioSnake1D>(blocks["block." + std::to_string(stages + 1)])->forward(ctx, x);
    return as<tavrin::ltxv::Conv1D>(blocks["block." + std::to_string(stages + 2)])->forward(ctx, x);
}

// ---------------------------------------------------------------------------------------------
// Attention projection

AudioCausalAttention::AudioCausalAttention(int64_t dim, int num_heads) : dim(dim), num_heads(num_heads) {
    // One projection yields query, key and value together and carries no bias of its own, because
    // the three biases are separate tensors created in init_params and added after the split.
    blocks["qkv"] = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["proj"] = std::make_shared<Linear>(kLatentChannels, kLatentChannels, true);
}

void AudioCausalAttention::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    for (const char* name : {"q_bias", "zero_k_bias", "v_bias"}) {
        params[name] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
    }
}

// x F32 [D, T, B] -> [32, T, B].
ggml_tensor* AudioCausalAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Standard multi-head attention up to the output, which is then averaged down to 32 features
    // instead of being projected back to the full width. Batch entries are the audio channels, and
    // they do not see each other here.
    ggml_context* c = ctx->ctx;
    const int64_t T = x->ne[1], B = x->ne[2];
    const int64_t head_dim = dim / num_heads;
    ggml_tensor* qkv = as<Linear>(blocks["qkv"])->forward(ctx, x);  // [3 D, T, B]
    // Splits the 3 D features along the first axis, so the stored order query, key, value decides
    // which bias belongs to which part.
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(c, qkv, 3, 0, true);
    ggml_tensor* q = ggml_add(c, parts[0], params["q_bias"]);
    ggml_tensor* k = ggml_add(c, parts[1], params["zero_k_bias"]);
    ggml_tensor* v = ggml_add(c, parts[2], params["v_bias"]);
    // Frame i attends to frames 0 ... i.
    ggml_tensor* mask = ggml_diag_mask_inf(c, ggml_ext_zeros(c, T, T), 0);  // F32 [T keys, T queries]
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, false, ctx->flash_attn_enabled, 1.0f);
    // The mean over the heads, then over groups of head_dim / 32 consecutive features.
    o = ggml_reshape_4d(c, ggml_ext_cont(c, o), head_dim, num_heads, T, B);
    // ggml_mean averages over the first axis only, so the heads are moved there; the copy makes
    // the permuted data contiguous.
    o = ggml_cont(c, ggml_permute(c, o, 1, 0, 2, 3));  // [H, head_dim, T, B]
    o = ggml_mean(c, o);                               // [1, head_dim, T, B]
    const int64_t group = head_dim / kLatentChannels;
    if (group > 1) {
        // With 256 features a head, group is 8: features 0 to 7 average into output 0, 8 to 15
        // into output 1, and so on up to output 31. When group is 1 there are already 32 features
        // and the step is skipped.
        o = ggml_mean(c, ggml_reshape_4d(c, o, group, kLatentChannels, T, B));  // [1, 32, T, B]
    }
    o = ggml_reshape_3d(c, o, kLatentChannels, T, B);
    return as<Linear>(blocks["proj"])->forward(ctx, o);
}

AudioGeGLUMLP::AudioGeGLUMLP(int64_t dim, int64_t hidden) {
    blocks["norm"] = std::make_shared<LayerNorm>(dim, kNormEps);
    blocks["w0"] = std::make_shared<Linear>(dim, hidden, true);
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, true);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, true);
}

// The GELU is the tanh form computed in F32 (ggml's own GELU reads a half-precision table).
ggml_tensor* AudioGeGLUMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Both linear layers read the same normalised input; one result passes through the GELU and
    // scales the other element by element. The residual sum is left to the caller.
    ggml_tensor* h = as<LayerNorm>(blocks["norm"])->forward(ctx, x);
    ggml_tensor* g = ggml_ext_gelu_f32(ctx->ctx, as<Linear>(blocks["w0"])->forward(ctx, h), ctx->cpu_gemm);
    h = ggml_mul(ctx->ctx, g, as<Linear>(blocks["w1"])->forward(ctx, h));
    return as<Linear>(blocks["w2"])->forward(ctx, h);
}

AudioAttentionProjection::AudioAttentionProjection(int64_t dim, int num_heads) {
    blocks["norm1"] = std::make_shared<LayerNorm>(dim, kNormEps);
    blocks["attn"] = std::make_shared<AudioCausalAttention>(dim, num_heads);
    blocks["proj"] = std::make_shared<Linear>(dim, kLatentChannels, true);
    blocks["norm3"] = std::make_shared<LayerNorm>(dim, kNormEps);
    blocks["norm2"] = std::make_shared<LayerNorm>(kLatentChannels, kNormEps);
    blocks["mlp"] = std::make_shared<AudioGeGLUMLP>(kLatentChannels, 2 * kLatentChannels);
}

ggml_tensor* AudioAttentionProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The input has D features and the output 32, so x cannot be added directly. A normalised
    // linear projection takes the place of the skip path for the attention, while the MLP works at
    // width 32 and can add its input y as it is.
    ggml_tensor* y = as<Linear>(blocks["proj"])->forward(ctx, as<LayerNorm>(blocks["norm3"])->forward(ctx, x));
    y = ggml_add(
        ctx->ctx, y,
        as<AudioCausalAttention>(blocks["attn"])->forward(ctx, as<LayerNorm>(blocks["norm1"])->forward(ctx, x)));
    ggml_tensor* m = as<AudioGeGLUMLP>(blocks["mlp"])->forward(ctx, as<LayerNorm>(blocks["norm2"])->forward(ctx, y));
    return ggml_add(ctx->ctx, y, m);
}

// ---------------------------------------------------------------------------------------------
// Decoder

AudioAMPBlock::AudioAMPBlock(int64_t channels, int kernel, const std::vector<int>& dilations)
    : stages((int)dilations.size()) {
    for (int j = 0; j < stages; ++j) {
        const std::string n = std::to_string(j);
        blocks["activations." + std::to_string(2 * j)] = std::make_shared<tavrin::ltxv::Activation1D>(channels);
        blocks["activations." + std::to_string(2 * j + 1)] = std::make_shared<tavrin::ltxv::Activation1D>(channels);
        blocks["convs1." + n] = std::make_shared<tavrin::ltxv::Conv1D>(
            channels, channels, kernel, 1, dilations[j] * (kernel - 1) / 2, dilations[j], true);
        blocks["convs2." + n] =
            std::make_shared<tavrin::ltxv::Conv1D>(channels, channels, kernel, 1, kernel / 2, 1, true);
    }
}

ggml_tensor* AudioAMPBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int j = 0; j < stages; ++j) {
        const std::string n = std::to_string(j);
        ggml_tensor* t =
            as<tavrin::ltxv::Activation1D>(blocks["activations." + std::to_string(2 * j)])->forward(ctx, x);
        t = as<tavrin::ltxv::Conv1D>(blocks["convs1." + n])->forward(ctx, t);
        t = as<tavrin::ltxv::Activation1D>(blocks["activations." + std::to_string(2 * j + 1)])->forward(ctx, t);
        // The sum becomes the input of the next dilation, so the stages are chained, each refining
        // the result of the one before.
        x = as<tavrin::ltxv::Conv1D>(blocks["convs2." + n])->forward_add(ctx, t, x);
    }
    return x;
}

BigVGAN::BigVGAN(const AudioVAEConfig& config)
    : stages((int)config.decoder_rates.size()), kernels((int)config.resblock_kernels.size()) {
    blocks["conv_pre"] =
        std::make_shared<tavrin::ltxv::Conv1D>(config.latent_dim, config.decoder_dim, 7, 1, 3, 1, true);
    int64_t width = config.decoder_dim;
    for (int i = 0; i < stages; ++i) {
        const int k = config.decoder_kernels[i], s = config.decoder_rates[i];
        // Output length is (L - 1) * s - 2 * (k - s) / 2 + k = L * s. For k = 9, s = 5 and L = 40
        // that is 195 - 4 + 9 = 200.
        blocks["ups." + std::to_string(i) + ".0"] =
            std::make_shared<tavrin::ltxv::ConvTranspose1D>(width, width / 2, k, s, (k - s) / 2, 1, true);
        width /= 2;
        for (int j = 0; j < kernels; ++j) {
            // Blocks are numbered flat across stages: with three kernels, stage 2 owns resblocks
            // 6, 7 and 8. forward uses the same formula, and the file's names depend on it.
            blocks["resblocks." + std::to_string(i * kernels + j)] =
                std::make_shared<AudioAMPBlock>(width, config.resblock_kernels[j], config.resblock_dilations);
        }
    }
    blocks["activation_post"] = std::make_shared<tavrin::ltxv::Activation1D>(width);
    blocks["conv_post"] = std::make_shared<tavrin::ltxv::Conv1D>(width, 1, 7, 1, 3, 1, false);
}

ggml_tensor* BigVGAN::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x = as<tavrin::ltxv::Conv1D>(blocks["conv_pre"])->forward(ctx, x);
    for (int i = 0; i < stages; ++i) {
        x = as<tavrin::ltxv::ConvTranspose1D>(blocks["ups." + std::to_string(i) + ".0"])->forward(ctx, x);
        ggml_tensor* sum = nullptr;
        for (int j = 0; j < kernels; ++j) {
            // All blocks of a stage read the same upsampled x and run side by side, one per kernel
            // size. Assigning to x inside this loop would chain them instead.
            ggml_tensor* r = as<AudioAMPBlock>(blocks["resblocks." + std::to_string(i * kernels + j)])->forward(ctx, x);
            sum = sum == nullptr ? r : ggml_add(c, sum, r);
        }
        x = ggml_scale(c, sum, 1.0f / (float)kernels);
    }
    x = as<tavrin::ltxv::Activation1D>(blocks["activation_post"])->forward(ctx, x);
    // This reshape holds only for a single batch entry, since it fixes the third extent at 1. It
    // is one reason why decode hands over one audio channel at a time.
    x = ggml_reshape_3d(c, x, x->ne[0], x->ne[1], 1);
    x = as<tavrin::ltxv::Conv1D>(blocks["conv_post"])->forward(ctx, x);
    return ggml_clamp(c, x, -1.0f, 1.0f);
}

// ---------------------------------------------------------------------------------------------
// The autoencoder

AudioVAE::AudioVAE(const AudioVAEConfig& config) : config(config) {
    blocks["encoder"] = std::make_shared<AudioEncoder>(config);
    blocks["pre_block"] = std::make_shared<AudioAttentionProjection>(config.latent_dim, config.num_heads);
    blocks["mean_proj"] = std::make_shared<tavrin::ltxv::Conv1D>(kLatentChannels, kLatentChannels, 1, 1, 0, 1, true);
    // encode does not use this layer: the latent is the projected mean, with no random sampling,
    // so it has no noise term. Being registered, its weights are still required by check_weights.
    blocks["logs_proj"] = std::make_shared<tavrin::ltxv::Conv1D>(kLatentChannels, kLatentChannels, 1, 1, 0, 1, true);
    blocks["dec_in_proj"] =
        std::make_shared<tavrin::ltxv::Conv1D>(kLatentChannels, config.latent_dim, 1, 1, 0, 1, true);
    blocks["decoder"] = std::make_shared<BigVGAN>(config);
}

void AudioVAE::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    params["latents_mean"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kLatentChannels);
    params["latents_std"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kLatentChannels);
}

// waveform F32 [N, 1, 2] -> [N / 800, 2, 32].
ggml_tensor* AudioVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* waveform) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h = as<AudioEncoder>(blocks["encoder"])->forward(ctx, waveform);  // [T, D, 2]
    // The linear and normalisation layers work along the first axis, so features move there for
    // the attention block and time moves back afterwards for the 1-tap convolution.
    h = ggml_ext_transpose_cont(c, h, ctx->cpu_gemm);                              // [D, T, 2]
    h = as<AudioAttentionProjection>(blocks["pre_block"])->forward(ctx, h);        // [32, T, 2]
    h = ggml_ext_transpose_cont(c, h, ctx->cpu_gemm);                              // [T, 32, 2]
    ggml_tensor* m = as<tavrin::ltxv::Conv1D>(blocks["mean_proj"])->forward(ctx, h);
    // Shaping the statistics as [1, 32, 1, 1] lines them up with the feature axis of [T, 32, 2],
    // so each latent channel gets its own mean and deviation at every frame and for both audio
    // channels.
    ggml_tensor* mean = ggml_reshape_4d(c, params["latents_mean"], 1, kLatentChannels, 1, 1);
    ggml_tensor* std = ggml_reshape_4d(c, params["latents_std"], 1, kLatentChannels, 1, 1);
    ggml_tensor* z = ggml_div(c, ggml_sub(c, m, mean), std);
    return ggml_cont(c, ggml_permute(c, z, 0, 2, 1, 3));  // [T, 2, 32]
}

// latent F32 [T, 2, 32] -> [800 T, 2, 1, 1]: each audio channel through the decoder in turn.
ggml_tensor* AudioVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* latent) {
    ggml_context* c = ctx->ctx;
    const int64_t T = latent->ne[0];
    ggml_tensor* z = ggml_cont(c, ggml_permute(c, latent, 0, 2, 1, 3));  // [T, 32, 2]
    ggml_tensor* mean = ggml_reshape_4d(c, params["latents_mean"], 1, kLatentChannels, 1, 1);
    ggml_tensor* std = ggml_reshape_4d(c, params["latents_std"], 1, kLatentChannels, 1, 1);
    // The exact reverse of the last step in encode: multiply by the deviation first, then add the
    // mean. Both methods must keep using the same two tensors.
    z = ggml_add(c, ggml_mul(c, z, std), mean);
    const int64_t channels = z->ne[2] * z->ne[3];
    z = ggml_reshape_3d(c, z, T, kLatentChannels, channels);
    ggml_tensor* out = nullptr;
    // Both passes share the same blocks and therefore the same weights. Each slice stays
    // three-dimensional with a last extent of 1, and the outputs are joined on that axis to [800
    // T, 1, 2] before the final reshape drops the middle extent.
    for (int64_t b = 0; b < channels; ++b) {
        ggml_tensor* slice = ggml_ext_slice(c, z, 2, b, b + 1, true);  // [T, 32, 1]
        ggml_tensor* y = as<tavrin::ltxv::Conv1D>(blocks["dec_in_proj"])->forward(ctx, slice);
        y = as<BigVGAN>(blocks["decoder"])->forward(ctx, y);  // [800 T, 1, 1]
        out = out == nullptr ? y : ggml_ext_concat(c, out, y, 2, ctx->cpu_gemm);
    }
    return ggml_reshape_4d(c, out, out->ne[0], channels, 1, 1);
}

// ---------------------------------------------------------------------------------------------
// Runner

AudioVAERunner::AudioVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager,
                               const AudioVAEConfig* sizes)
    : ::AudioVAERunner(backend, std::move(manager)),
      model_(sizes != nullptr ? *sizes : AudioVAEConfig{}),
      prefix_(!prefix.empty() && prefix.back() == '.' ? prefix.substr(0, prefix.size() - 1) : prefix) {
    // The three checks build on each other: a bad size record is reported before tensors are
    // created, and weight shapes can be compared only once init has made the tensors. A failure is
    // recorded through refuse rather than thrown, so callers find it through valid() and error().
    const std::string problem = model_.config.problem();
    if (!problem.empty()) {
        refuse("cannot build the MiniMax-H3 audio autoencoder: " + problem);
        return;
    }
    if (!model_.init(get_params_ctx(), tensor_storage_map, prefix_)) {
        refuse("a weight of the audio autoencoder files cannot be used");
        return;
    }
    const std::string reason = check_weights(tensor_storage_map);
    if (!reason.empty()) {
        refuse(reason);
    }
}

// Goes from the most telling cause to the least: a file in the other layout would also fail the
// lookup below, but with a message about one missing tensor. Extra tensors in the file are
// ignored, and the tensors are visited in name order, so the first mismatch by name is the one
// reported.
std::string AudioVAERunner::check_weights(const TensorStorageMap& tensor_storage_map) {
    const std::string under = prefix_.empty() ? "" : prefix_ + ".";
    for (const auto& [name, ts] : tensor_storage_map) {
        // rfind with position 0 tests whether the name starts with the prefix. An empty prefix
        // matches every name, and the dot in a non-empty one keeps "vae" from matching "vae2.x".
        if (name.rfind(under, 0) == 0 && (name.ends_with(".weight_g") || name.ends_with(".weight_v"))) {
            return "the audio autoencoder file is in the diffusers layout (weight-normalised convolutions stored as "
                   "weight_g / weight_v, latent statistics in config.json; '" +
                   name +
                   "'), which is not read: use the single-file MiniMax-H3 audio autoencoder (fused convolution "
                   "weights, latents_mean and latents_std tensors)";
        }
    }
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors);
    for (const auto& [name, t] : tensors) {
        auto it = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            return "the audio autoencoder files have no " + name + " (a MiniMax-H3 audio autoencoder was expected)";
        }
        const TensorStorage& ts = it->second;
        // All ggml dimensions are compared, trailing ones included, while the message prints only
        // the dimensions in use.
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            if (ts.ne[d] != t->ne[d]) {
                return name + " is " + shape_text(ts.ne, ts.n_dims) + " where the MiniMax-H3 audio autoencoder takes " +
                       shape_text(t->ne, ggml_n_dims(t));
            }
        }
    }
    return {};
}

void AudioVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model_.get_param_tensors(tensors, prefix_);
}

tavrin::Tensor<float> AudioVAERunner::encode(int n_threads, const tavrin::Tensor<float>& waveform) {
    if (!valid()) {
        LOG_ERROR("MiniMax-H3 audio VAE: the autoencoder cannot run: %s", error().c_str());
        return {};
    }
    const tavrin::Shape& shape = waveform.shape();
    // Multiplying all extents after the first accepts the stereo pair on either the third or the
    // fourth axis. A plain [N, 2] is still turned down below, because its second extent is not 1.
    int64_t channels = 1;
    for (size_t d = 1; d < shape.size(); ++d) {
        channels *= shape[d];
    }
    if (waveform.empty() || shape.empty() || shape[0] <= 0) {
        LOG_ERROR("MiniMax-H3 audio VAE: the waveform to encode is empty");
        return {};
    }
    if (channels != kAudioChannels || (shape.size() > 1 && shape[1] != 1)) {
        LOG_ERROR("MiniMax-H3 audio VAE: the waveform to encode must be [samples, 1, 2] (stereo), not %s",
                  shape_text(shape.data(), (int)shape.size()).c_str());
        return {};
    }
    const int64_t n = shape[0];
    // Rounds up to whole frames: 800 samples give 1 frame, 801 give 2. The strided convolutions
    // divide the length evenly only for such multiples.
    const int64_t frames = (n + kSamplesPerFrame - 1) / kSamplesPerFrame;
    if (frames > kMaxEncodeFrames) {
        LOG_ERROR("MiniMax-H3 audio VAE: %lld samples are more than the %lld s (%lld samples) one encode takes",
                  (long long)n, (long long)(kMaxEncodeFrames * kSamplesPerFrame / kAudioSampleRate),
                  (long long)(kMaxEncodeFrames * kSamplesPerFrame));
        return {};
    }
    // Zero-padded up to whole frames, each channel's samples together: [N', 1, 2].
    const int64_t padded = frames * kSamplesPerFrame;
    std::vector<float> samples((size_t)(padded * kAudioChannels), 0.0f);
    for (int64_t ch = 0; ch < kAudioChannels; ++ch) {
        // Padding goes after each channel and not at the end of the buffer. With n = 801 the
        // second channel starts at 801 in the source but at 1600 here; copying both in one run
        // would place its first samples in the first channel's tail.
        std::copy(waveform.data() + ch * n, waveform.data() + (ch + 1) * n, samples.begin() + ch * padded);
    }
    const tavrin::Tensor<float> input({padded, 1, kAudioChannels}, std::move(samples));
    return run_graph(
        n_threads, input, "MiniMax-H3 audio VAE encode",
        [this](GGMLRunnerContext* ctx, ggml_tensor* x) { return model_.encode(ctx, x); }, kGraphNodes);
}

// Returns 800 samples per latent frame with no knowledge of the original length, so a clip encoded
// from 801 samples comes back as 1600 and the caller has to trim it.
tavrin::Tensor<float> AudioVAERunner::decode(int n_threads, const tavrin::Tensor<float>& latent) {
    if (!valid()) {
        LOG_ERROR("MiniMax-H3 audio VAE: the autoencoder cannot run: %s", error().c_str());
        return {};
    }
    const tavrin::Shape& shape = latent.shape();
    if (latent.empty() || shape.empty() || shape[0] <= 0) {
        LOG_ERROR("MiniMax-H3 audio VAE: the latent to decode is empty");
        return {};
    }
    // The size test comes first so that shape[1] and shape[2] are read only when they exist. Extra
    // axes are accepted if their extent is 1, and the tensor built below drops them.
    bool fits = shape.size() >= 3 && shape[1] == kAudioChannels && shape[2] == kLatentChannels;
    for (size_t d = 3; d < shape.size(); ++d) {
        fits = fits && shape[d] == 1;
    }
    if (!fits) {
        LOG_ERROR("MiniMax-H3 audio VAE: the latent to decode must be [frames, 2, 32], not %s",
                  shape_text(shape.data(), (int)shape.size()).c_str());
        return {};
    }
    if (shape[0] > kMaxDecodeFrames) {
        LOG_ERROR("MiniMax-H3 audio VAE: %lld latent frames are more than the %lld (%lld s) one decode takes",
                  (long long)shape[0], (long long)kMaxDecodeFrames,
                  (long long)(kMaxDecodeFrames * kSamplesPerFrame / kAudioSampleRate));
        return {};
    }
    const tavrin::Tensor<float> input({shape[0], kAudioChannels, kLatentChannels}, latent.values());
    return run_graph(
        n_threads, input, "MiniMax-H3 audio VAE decode",
        [this](GGMLRunnerContext* ctx, ggml_tensor* z) { return model_.decode(ctx, z); }, kGraphNodes);
}

}  // namespace tavrin::minimax_h3
