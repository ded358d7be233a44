/*
 * Turns audio latents into a waveform, or into the intermediate spectrogram, in one ggml graph per
 * request. The sizes of the network are read from the shapes of the stored tensors, then checked,
 * then used to build the blocks; a problem found on the way leaves the runner refused, and its
 * decode calls then return an empty tensor. A latent is de-normalised and decoded by causal 2-D
 * convolutions into a two-channel log-mel spectrogram, which the vocoder upsamples into samples.
 * With the bandwidth extension, that waveform is analysed into a second log-mel, a second vocoder
 * makes a residual at the higher rate from it, and the residual is added to a filtered upsampling
 * of the same waveform. Frequency is extent 0 and time extent 1 until the vocoder, which swaps
 * them.
 */
#include "model/vae/ltx_audio_vae.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "model/common/graph_prelude.h"

namespace tavrin::ltxv {

namespace {

// Node budget handed to run_graph by both decode and decode_spectrogram.
constexpr size_t kGraphNodes = 655360;
constexpr float kPixelNormEps = 1e-6f;
// The order matters: the probe reads latent channels from entry 0, output channels from entry 1,
// the statistics' length from entry 2 and the vocoder's first width from entry 3. Entry 4 is only
// tested for presence. The runner's constructor walks the same list to name the first one absent.
const char* const kAnchors[] = {
    "audio_vae.decoder.conv_in.conv.weight",
    "audio_vae.decoder.conv_out.conv.weight",
    "audio_vae.per_channel_statistics.std-of-means",
    "vocoder.vocoder.conv_pre.weight",
    "vocoder.vocoder.conv_post.weight",
};
constexpr const char* kMean = "audio_vae.per_channel_statistics.mean-of-means";
constexpr const char* kStd = "audio_vae.per_channel_statistics.std-of-means";
constexpr const char* kMelBasis = "vocoder.mel_stft.mel_basis";
constexpr const char* kForwardBasis = "vocoder.mel_stft.stft_fn.forward_basis";
constexpr const char* kInverseBasis = "vocoder.mel_stft.stft_fn.inverse_basis";

using tavrin::graph_prelude::as;

// Prints at least one extent even when n_dims is 0, so a scalar reads "[1]" and not "[]".
std::string shape_text(const int64_t* ne, int n_dims) {
    std::string s = "[";
    for (int i = 0; i < std::max(n_dims, 1); ++i) {
        s += (i > 0 ? ", " : "") + std::to_string(ne[i]);
    }
    return s + "]";
}

// A level number: 1 to 9 decimal digits.
bool parse_level(const std::string& text, int& out) {
    // Nine digits are at most 999999999, which fits an int, so the stoi below can neither throw
    // nor overflow. An empty text, a sign or a dot is refused here.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    out = std::stoi(text);
    return true;
}

// The running product is 64-bit from the start value on; an empty list gives 1.
int64_t product(const std::vector<int>& v) {
    return std::accumulate(v.begin(), v.end(), int64_t{1}, [](int64_t a, int b) { return a * b; });
}

// Why the record cannot build a network, or empty.
std::string record_problem(const LTXAudioVAEConfig& c) {
    // prepare_vocoder_input asserts two channels, so another count is turned into a message here
    // instead of an abort while the graph is built.
    if (c.out_channels != 2) {
        return "the decoder makes " + std::to_string(c.out_channels) +
               " audio channels (audio_vae.decoder.conv_out); the vocoder takes 2";
    }
    if (c.latent_channels < 1 || c.latent_frequency_bins < 1 || c.ch < 1 || c.num_res_blocks < 0 || c.ch_mult.empty()) {
        return "the decoder's sizes are not positive";
    }
    for (int m : c.ch_mult) {
        // The multipliers come from an integer division by level 0's width, so a narrower level
        // shows up as 0: 64 / 128 = 0.
        if (m < 1) {
            return "a decoder level is narrower than level 0";
        }
    }
    // Shared by both vocoders, whose size lists follow the same rules; returns the first rule
    // broken.
    const auto vocoder_problem = [](const char* what, int width, const std::vector<int>& rates,
                                    const std::vector<int>& kernels, const std::vector<int>& amp) -> std::string {
        if (kernels.size() != rates.size()) {
            return std::string(what) + " has " + std::to_string(kernels.size()) + " transposed convolutions where " +
                   std::to_string(rates.size()) + " are expected";
        }
        // Each stage halves the width, so it must survive as many halvings as there are stages:
        // 1536 >> 6 = 24 is fine, 32 >> 6 = 0 leaves no channels.
        if ((width >> rates.size()) < 1) {
            return std::string(what) + " is too narrow for its stages";
        }
        for (size_t i = 0; i < rates.size(); ++i) {
            // A kernel no shorter than its stride keeps the padding (kernel - stride) / 2 that
            // Vocoder computes from going negative.
            if (rates[i] < 1 || kernels[i] < rates[i]) {
                return std::string(what) + "'s transposed convolution " + std::to_string(i) + " has a kernel of " +
                       std::to_string(kernels[i]) + " for a stride of " + std::to_string(rates[i]);
            }
        }
        for (int k : amp) {
            // AMPBlock1 pads by kernel / 2 on both sides and adds the result to its input. A
            // kernel of 3 pads 2 and consumes 2; a kernel of 4 would pad 4 and consume 3, giving
            // one sample too many for the residual sum.
            if (k < 1 || k % 2 == 0) {
                return std::string(what) + " has an AMP kernel of " + std::to_string(k) +
                       " (odd sizes keep the length)";
            }
        }
        return {};
    };
    std::string p = vocoder_problem("the main vocoder", c.upsample_initial_channel, c.upsample_rates,
                                    c.upsample_kernel_sizes, c.resblock_kernel_sizes);
    if (p.empty() && c.has_bwe) {
        p = vocoder_problem("the bandwidth extension", c.bwe_upsample_initial_channel, c.bwe_upsample_rates,
                            c.bwe_upsample_kernel_sizes, c.bwe_resblock_kernel_sizes);
    }
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

LTXAudioVAEConfig probe_ltx_audio_vae_config(const TensorStorageMap& tensor_storage_map, std::string* problem) {
    // Starts from the record's defaults and overwrites what the tensors reveal. An early return
    // therefore hands back a partly filled record; `problem` is set only for misnumbered levels
    // and a wrong count of transposed convolutions, and the other cases are left to the
    // constructor's later checks.
    LTXAudioVAEConfig c;
    const auto find = [&](const std::string& name) { return find_tensor_storage("", tensor_storage_map, name); };
    const TensorStorage* anchors[5];
    for (int i = 0; i < 5; ++i) {
        anchors[i] = find(kAnchors[i]);
        if (anchors[i] == nullptr) {
            return c;
        }
    }
    // Rates, strides and dilations cannot be read from weight shapes, so they are set as
    // constants. The strides multiply to 5 * 2^5 = 160, one hop, so each spectrogram frame becomes
    // 160 samples.
    c.sample_rate = 16000;
    c.hop_length = 160;
    c.upsample_rates = {5, 2, 2, 2, 2, 2};
    c.resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    // One statistic is stored per channel and frequency bin. For example 128 values over 8
    // channels give 16 latent bins, and the four-fold frequency upsampling makes 64 mel bins of
    // them.
    const int64_t stats = anchors[2]->ne[0];
    c.latent_channels = (int)anchors[0]->ne[2];
    c.out_channels = (int)anchors[1]->ne[3];
    // Guards the division and the remainder below against a channel count of 0.
    const int64_t divisor = c.latent_channels < 2 ? 1 : c.latent_channels;
    c.latent_frequency_bins = (int)(stats / divisor);
    c.mel_bins = 4 * c.latent_frequency_bins;
    c.upsample_initial_channel = (int)anchors[3]->ne[2];
    // check_weights tests the same remainder and words the message for it.
    if (stats % divisor != 0) {
        return c;
    }

    // Decoder levels: the width of each level's first residual block.
    static const std::string level_head = "audio_vae.decoder.up.";
    static const std::string level_tail = ".block.0.conv1.conv.weight";
    std::vector<std::pair<int, int64_t>> levels;
    for (const auto& [name, ts] : tensor_storage_map) {
        // The strict length test guarantees at least one character between head and tail, so the
        // two matches cannot overlap and the substr length below stays positive.
        if (name.size() <= level_head.size() + level_tail.size() || !name.starts_with(level_head) ||
            !name.ends_with(level_tail)) {
            continue;
        }
        int level = 0;
        if (parse_level(name.substr(level_head.size(), name.size() - level_head.size() - level_tail.size()), level)) {
            // Convolution weights are [kw, kh, in, out], so extent 3 is the block's output width.
            levels.emplace_back(level, ts.ne[3]);
        }
    }
    if (levels.empty()) {
        return c;
    }
    // Sorting by number makes position i comparable with level i whatever order the map yields.
    std::sort(levels.begin(), levels.end());
    for (size_t i = 0; i < levels.size(); ++i) {
        // Catches gaps and duplicates alike. Levels 0 and 2 fail at position 1 with "0 ... 1
        // (level 2 found)"; "0" and "00" both parse to 0, and the second one fails at position 1.
        if (levels[i].first != (int)i) {
            if (problem != nullptr) {
                *problem = "the decoder's levels are not numbered 0 ... " + std::to_string(levels.size() - 1) +
                           " (level " + std::to_string(levels[i].first) + " found)";
            }
            return c;
        }
    }
    c.ch = (int)levels[0].second;
    c.ch_mult.clear();
    for (const auto& [level, width] : levels) {
        // Widths are kept as whole multiples of level 0: 128, 256, 512 become 1, 2, 4. A remainder
        // is dropped, so 300 over 128 gives 2 and a level built 256 wide, which no longer matches
        // the stored extents. The max only avoids a division by zero.
        c.ch_mult.push_back((int)(width / std::max(c.ch, 1)));
    }

    int blocks = 0;
    // Counts consecutive blocks of level 0 up to the first missing number; that count is used for
    // all levels.
    while (find("audio_vae.decoder.up.0.block." + std::to_string(blocks) + ".conv1.conv.weight") != nullptr) {
        ++blocks;
    }
    if (blocks == 0) {
        return c;
    }
    // The decoder runs blocks 0 ... num_res_blocks inclusive, so three stored blocks are recorded
    // as 2.
    c.num_res_blocks = blocks - 1;

    std::vector<int> kernels;
    // The list's size is the index of the next tensor to look up, so the loop ends at the first
    // absent number. Extent 0 is the kernel length.
    for (const TensorStorage* ts = nullptr;
         (ts = find("vocoder.vocoder.ups." + std::to_string(kernels.size()) + ".weight")) != nullptr;) {
        kernels.push_back((int)ts->ne[0]);
    }
    // Each kernel is paired with a fixed stride by index, so the counts have to agree.
    if (kernels.size() != c.upsample_rates.size()) {
        if (problem != nullptr) {
            *problem = "the main vocoder has " + std::to_string(kernels.size()) +
                       " transposed convolutions (vocoder.vocoder.ups.<i>) where " +
                       std::to_string(c.upsample_rates.size()) + " are expected";
        }
        return c;
    }
    c.upsample_kernel_sizes = kernels;

    std::vector<int> amp;
    for (const TensorStorage* ts = nullptr;
         (ts = find("vocoder.vocoder.resblocks." + std::to_string(amp.size()) + ".convs1.0.weight")) != nullptr;) {
        amp.push_back((int)ts->ne[0]);
    }
    if (amp.size() < 3) {
        return c;
    }
    // Residual blocks are numbered flat, stage after stage, and each stage repeats the same kernel
    // set. The first three entries, stage 0, thus describe them all.
    c.resblock_kernel_sizes.assign(amp.begin(), amp.begin() + 3);

    c.has_bwe = find("vocoder.bwe_generator.conv_pre.weight") != nullptr;
    if (c.has_bwe) {
        // The extension's sizes are the record's defaults, not read from the files; its weights
        // are compared with the network built from them in check_weights.
        const LTXAudioVAEConfig fixed;
        c.bwe_input_sample_rate = fixed.bwe_input_sample_rate;
        c.bwe_output_sample_rate = fixed.bwe_output_sample_rate;
        c.bwe_hop_length = fixed.bwe_hop_length;
        c.bwe_n_fft = fixed.bwe_n_fft;
        c.bwe_mel_bins = fixed.bwe_mel_bins;
        c.bwe_upsample_initial_channel = fixed.bwe_upsample_initial_channel;
        c.bwe_upsample_rates = fixed.bwe_upsample_rates;
        c.bwe_upsample_kernel_sizes = fixed.bwe_upsample_kernel_sizes;
        c.bwe_resblock_kernel_sizes = fixed.bwe_resblock_kernel_sizes;
        c.bwe_resblock_dilation_sizes = fixed.bwe_resblock_dilation_sizes;
    }
    if (c.out_channels == 2 && c.latent_channels == 8 && c.mel_bins == 64) {
        // The literals 64 and 8 are mel_bins and latent_channels, which the condition has just
        // pinned to those values.
        LOG_VERBOSE(
            "ltx_audio_vae: sample_rate = %d, mel_bins = %d, latent_channels = %d, latent_frequency_bins = %d, "
            "has_bwe = %s",
            c.sample_rate, 64, 8, c.latent_frequency_bins, c.has_bwe ? "true" : "false");
    }
    return c;
}

// Low-pass taps for upsampling by the whole ratio r: a sinc under a squared-cosine window, 14 r +
// 1 taps centred on index 7 r. A ratio of 3 gives 43 taps with the centre at 21. Ratios below 2,
// and an input rate of 0, give no taps.
std::vector<float> bwe_skip_filter_taps(int input_rate, int output_rate) {
    const int r = input_rate != 0 ? output_rate / input_rate : 0;
    if (r < 2) {
        return {};
    }
    std::vector<float> taps((size_t)(14 * r + 1));
    for (int i = 0; i <= 14 * r; ++i) {
        // Position in input samples from the centre, shrunk by 0.99 so the cutoff sits slightly
        // below the input's Nyquist frequency.
        const double t = ((double)i / r - 7.0) * 0.99;
        // The window falls to zero at 6, and clamping holds it there; without it the squared
        // cosine would rise again in the outer taps. For r = 3 the three taps at each end vanish
        // up to rounding.
        const double clamped = std::clamp(t, -6.0, 6.0);
        const double window = std::pow(std::cos(clamped * M_PI / 12.0), 2.0);
        // The centre tap is 0 / 0 in the formula, so its limit of 1 is used. For r = 3 the centre
        // tap becomes 0.99 / 3 = 0.33.
        const double s = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        taps[(size_t)i] = (float)(window * s * 0.99 / r);
    }
    return taps;
}

// ---------------------------------------------------------------------------------------------
// Decoder blocks

ggml_tensor* PixelNorm2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The plain form applies no activation. The decoder's own calls use the three-argument form
    // with silu set, which folds the activation into the normalisation.
    return forward(ctx, x, false);
}

// x [F, T, C, B]: every (F, T, B) position normalised over the C channels.
ggml_tensor* PixelNorm2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool silu) {
    return ggml_ext_channel_rms_norm(ctx->ctx, x, nullptr, eps, silu, ctx->cpu_gemm);
}

// The kernel pair is (time, frequency), that is (height, width) on [F, T, C, B].
HeightCausalConv2D::HeightCausalConv2D(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel)
    : in_channels(in_channels), out_channels(out_channels), kernel(kernel) {}

void HeightCausalConv2D::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix) {
    const std::string name = prefix + "conv.weight";
    ggml_type type = stored_weight_type(tensor_storage_map, name, GGML_TYPE_F16);
    if (type != GGML_TYPE_F32) {
        type = GGML_TYPE_F16;  // BF16, quantised and the program's own types as F16
    }
    // ggml extents run width first, hence kernel.second before kernel.first.
    params["conv.weight"] = ggml_new_tensor_4d(ctx, loadable_type(tensor_storage_map, name, type), kernel.second,
                                               kernel.first, in_channels, out_channels);  // [kw, kh, in, out]
    params["conv.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

// The convolution computes in F32 on every path: ggml's im2col would round the input of a half
// weight to half precision, and the log-mel spectrogram's errors grow through the vocoder.
ggml_tensor* HeightCausalConv2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int kh = kernel.first, kw = kernel.second;
    // Frequency is padded on both sides, with the odd cell on the right for an even width: 3 gives
    // 1 and 1, 4 gives 1 and 2.
    const int left = (kw - 1) / 2, right = (kw - 1) - left;
    if (left > 0 || right > 0 || kh > 1) {
        // Time gets its kh - 1 zero rows before the first frame only, so with a height of 3 output
        // frame t depends on frames t - 2 ... t and never on later ones. A 1x1 kernel needs no
        // padding and skips this node.
        x = ggml_ext_pad_ext(c, ctx->backend, x, left, right, kh - 1, 0, 0, 0, 0, 0);
    }
    ggml_tensor* w = params["conv.weight"];
    if (w->type != GGML_TYPE_F32) {
        w = ggml_ext_cast_f32(c, ctx->backend, w);
    }
    // Stride 1 with no further padding: the explicit padding above already makes the output as
    // large as the unpadded input.
    return ggml_ext_conv_2d(c, x, w, params["conv.bias"], 1, 1, 0, 0, 1, 1, 1.0f, ctx->conv2d_direct_enabled, false,
                            false, ctx->cpu_gemm);
}

AudioResnetBlock2D::AudioResnetBlock2D(int64_t in, int64_t out) : in(in), out(out) {
    blocks["norm1"] = std::make_shared<PixelNorm2D>(kPixelNormEps);
    blocks["conv1"] = std::make_shared<HeightCausalConv2D>(in, out, std::make_pair(3, 3));
    blocks["norm2"] = std::make_shared<PixelNorm2D>(kPixelNormEps);
    blocks["conv2"] = std::make_shared<HeightCausalConv2D>(out, out, std::make_pair(3, 3));
    // The 1x1 projection exists only where the width changes; forward tests the same condition, so
    // the two must stay in step.
    if (in != out) {
        blocks["nin_shortcut"] = std::make_shared<HeightCausalConv2D>(in, out, std::make_pair(1, 1));
    }
}

// Normalisation and activation come before each convolution, and the sum is left unactivated.
ggml_tensor* AudioResnetBlock2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = as<PixelNorm2D>(blocks["norm1"])->forward(ctx, x, true);
    h = as<HeightCausalConv2D>(blocks["conv1"])->forward(ctx, h);
    h = as<PixelNorm2D>(blocks["norm2"])->forward(ctx, h, true);
    h = as<HeightCausalConv2D>(blocks["conv2"])->forward(ctx, h);
    if (in != out) {
        // The shortcut projects the block's input, not h, so both sides of the sum have `out`
        // channels.
        x = as<HeightCausalConv2D>(blocks["nin_shortcut"])->forward(ctx, x);
    }
    return ggml_ext_add_residual(ctx->ctx, h, x);
}

AudioUpsample2D::AudioUpsample2D(int64_t channels) {
    blocks["conv"] = std::make_shared<HeightCausalConv2D>(channels, channels, std::make_pair(3, 3));
}

// Doubles frequency and time by repetition, smooths with the causal convolution, then drops the
// first frame, so T frames become 2T - 1. Two such steps take 5 frames to 9 and then 17, which is
// the 4T - 3 that spectrogram asks for.
ggml_tensor* AudioUpsample2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_upscale(ctx->ctx, x, 2, GGML_SCALE_MODE_NEAREST);
    x = as<HeightCausalConv2D>(blocks["conv"])->forward(ctx, x);
    return ggml_ext_slice(ctx->ctx, x, 1, 1, x->ne[1], true);
}

AudioDecoder::AudioDecoder(const LTXAudioVAEConfig& config) : config(config) {
    // Construction starts at the widest, highest-numbered level and works down to level 0; forward
    // must walk the same order. With ch = 128 and multipliers 1, 2, 4 the widths run 512, 256,
    // 128.
    int64_t block_in = (int64_t)config.ch * config.ch_mult.back();
    blocks["conv_in"] = std::make_shared<HeightCausalConv2D>(config.latent_channels, block_in, std::make_pair(3, 3));
    blocks["mid.block_1"] = std::make_shared<AudioResnetBlock2D>(block_in, block_in);
    blocks["mid.block_2"] = std::make_shared<AudioResnetBlock2D>(block_in, block_in);
    for (int i = (int)config.ch_mult.size() - 1; i >= 0; --i) {
        const int64_t block_out = (int64_t)config.ch * config.ch_mult[(size_t)i];
        const std::string level = "up." + std::to_string(i);
        for (int j = 0; j <= config.num_res_blocks; ++j) {
            blocks[level + ".block." + std::to_string(j)] = std::make_shared<AudioResnetBlock2D>(block_in, block_out);
            // Only the first block of a level can change the width; the rest map block_out to
            // itself and so have no shortcut convolution.
            block_in = block_out;
        }
        // Level 0 has no upsampler, so n levels double the size n - 1 times.
        if (i != 0) {
            blocks[level + ".upsample"] = std::make_shared<AudioUpsample2D>(block_in);
        }
    }
    blocks["norm_out"] = std::make_shared<PixelNorm2D>(kPixelNormEps);
    blocks["conv_out"] = std::make_shared<HeightCausalConv2D>(block_in, config.out_channels, std::make_pair(3, 3));
}

// latent [F, T, C, B] -> [mel, target_frames, out_channels, B].
ggml_tensor* AudioDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* mean, ggml_tensor* std,
                                   int target_frames, int target_mel_bins) {
    ggml_context* c = ctx->ctx;
    const int64_t F = z->ne[0], T = z->ne[1], C = z->ne[2], B = z->ne[3];
    // De-normalised with statistic c F + f, broadcast over time and batch.
    ggml_tensor* h = ggml_cont(c, ggml_permute(c, z, 0, 2, 1, 3));  // [F, C, T, B]
    // With channels moved next to frequency, extent 0 of the merged tensor runs in the statistics'
    // own order and one multiply and add covers it. The permuted view has to be made contiguous
    // before it can be reshaped.
    h = ggml_reshape_4d(c, h, C * F, T, 1, B);
    h = ggml_add(c, ggml_mul(c, h, ggml_reshape_4d(c, std, C * F, 1, 1, 1)), ggml_reshape_4d(c, mean, C * F, 1, 1, 1));
    h = ggml_reshape_4d(c, h, F, C, T, B);
    h = ggml_cont(c, ggml_permute(c, h, 0, 2, 1, 3));  // [F, T, C, B]

    h = as<HeightCausalConv2D>(blocks["conv_in"])->forward(ctx, h);
    h = as<AudioResnetBlock2D>(blocks["mid.block_1"])->forward(ctx, h);
    h = as<AudioResnetBlock2D>(blocks["mid.block_2"])->forward(ctx, h);
    for (int i = (int)config.ch_mult.size() - 1; i >= 0; --i) {
        const std::string level = "up." + std::to_string(i);
        for (int j = 0; j <= config.num_res_blocks; ++j) {
            h = as<AudioResnetBlock2D>(blocks[level + ".block." + std::to_string(j)])->forward(ctx, h);
        }
        if (i != 0) {
            h = as<AudioUpsample2D>(blocks[level + ".upsample"])->forward(ctx, h);
        }
    }
    h = as<PixelNorm2D>(blocks["norm_out"])->forward(ctx, h, true);
    h = as<HeightCausalConv2D>(blocks["conv_out"])->forward(ctx, h);
    // Cut to the targets; a decoder of fewer levels falls short of them and is padded with zeros,
    // as the published decoder does.
    if (h->ne[0] > target_mel_bins) {
        h = ggml_ext_slice(c, h, 0, 0, target_mel_bins, true);
    }
    if (h->ne[1] > target_frames) {
        h = ggml_ext_slice(c, h, 1, 0, target_frames, true);
    }
    // Tested after the cuts, so either extent can still be short on its own. For example two
    // levels turn 5 latent frames into 9 where 17 are wanted, and 8 zero frames are appended.
    if (h->ne[0] < target_mel_bins || h->ne[1] < target_frames) {
        h = ggml_pad(c, h, (int)std::max<int64_t>(0, target_mel_bins - h->ne[0]),
                     (int)std::max<int64_t>(0, target_frames - h->ne[1]), 0, 0);
    }
    return h;
}

// ---------------------------------------------------------------------------------------------
// Vocoder

AMPBlock1::AMPBlock1(int64_t channels, int kernel, const std::vector<int>& dilations) : dilations(dilations) {
    // Needs three dilations. The first convolution of a pair is dilated and pads dilation *
    // (kernel - 1) / 2, the second is not and pads kernel / 2, so odd kernels keep the length:
    // kernel 3 with dilation 5 spans 10 extra samples and pads 5 per side.
    for (size_t i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        blocks["acts1." + n] = std::make_shared<Activation1D>(channels);
        blocks["acts2." + n] = std::make_shared<Activation1D>(channels);
        blocks["convs1." + n] = std::make_shared<Conv1D>(channels, channels, kernel, 1, dilations[i] * (kernel - 1) / 2,
                                                         dilations[i], true);
        blocks["convs2." + n] = std::make_shared<Conv1D>(channels, channels, kernel, 1, kernel / 2, 1, true);
    }
}

// Three residual rounds in sequence: each reads the x the previous one produced, and forward_add
// takes that x as the term to add to its convolution.
ggml_tensor* AMPBlock1::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (size_t i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        ggml_tensor* t = as<Activation1D>(blocks["acts1." + n])->forward(ctx, x);
        t = as<Conv1D>(blocks["convs1." + n])->forward(ctx, t);
        t = as<Activation1D>(blocks["acts2." + n])->forward(ctx, t);
        x = as<Conv1D>(blocks["convs2." + n])->forward_add(ctx, t, x);
    }
    return x;
}

// One class serves both vocoders; is_bwe_generator only selects which set of sizes is read from
// the record.
Vocoder::Vocoder(const LTXAudioVAEConfig& config, bool is_bwe_generator, bool clamp_output)
    : config(config), is_bwe_generator(is_bwe_generator), clamp_output(clamp_output) {
    const int mel = is_bwe_generator ? config.bwe_mel_bins : config.mel_bins;
    const int c0 = is_bwe_generator ? config.bwe_upsample_initial_channel : config.upsample_initial_channel;
    const std::vector<int>& rates = is_bwe_generator ? config.bwe_upsample_rates : config.upsample_rates;
    // This local list holds the transposed convolutions' kernel lengths and hides the member of
    // the same name, which is the number of residual blocks per stage. Hence the explicit this->
    // further down.
    const std::vector<int>& kernels =
        is_bwe_generator ? config.bwe_upsample_kernel_sizes : config.upsample_kernel_sizes;
    const std::vector<int>& amp = is_bwe_generator ? config.bwe_resblock_kernel_sizes : config.resblock_kernel_sizes;
    const auto& dilations = is_bwe_generator ? config.bwe_resblock_dilation_sizes : config.resblock_dilation_sizes;
    stages = (int)rates.size();
    this->kernels = (int)amp.size();
    // Both audio channels' mel bins enter together as input channels: 2 * 64 = 128 for the main
    // vocoder.
    blocks["conv_pre"] = std::make_shared<Conv1D>((int64_t)config.out_channels * mel, c0, 7, 1, 3, 1, true);
    for (int i = 0; i < stages; ++i) {
        const int64_t cin = c0 >> i, cout = c0 >> (i + 1);
        // With this padding n samples become n * stride when kernel - stride is even: kernel 11
        // and stride 5 pad 3, giving 5 (n - 1) + 11 - 6 = 5n. An odd difference leaves one extra
        // sample.
        blocks["ups." + std::to_string(i)] = std::make_shared<ConvTranspose1D>(
            cin, cout, kernels[(size_t)i], rates[(size_t)i], (kernels[(size_t)i] - rates[(size_t)i]) / 2, 1, true);
        for (int j = 0; j < this->kernels; ++j) {
            // Flat numbering, as in the weight names: stage 2 with three blocks per stage owns 6,
            // 7 and 8.
            blocks["resblocks." + std::to_string(i * this->kernels + j)] =
                std::make_shared<AMPBlock1>(cout, amp[(size_t)j], dilations[(size_t)j]);
        }
    }
    blocks["act_post"] = std::make_shared<Activation1D>(c0 >> stages);
    blocks["conv_post"] = std::make_shared<Conv1D>(c0 >> stages, config.out_channels, 7, 1, 3, 1, false);
}

// spectrogram [M, frames, 2, 1] -> [frames * product of the strides (+1 per odd kernel excess), out, 1].
ggml_tensor* Vocoder::forward(GGMLRunnerContext* ctx, ggml_tensor* spectrogram) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* x = prepare_vocoder_input(c, spectrogram);
    x = ggml_reshape_3d(c, x, x->ne[0], x->ne[1], x->ne[3]);
    x = as<Conv1D>(blocks["conv_pre"])->forward(ctx, x);
    for (int i = 0; i < stages; ++i) {
        x = as<ConvTranspose1D>(blocks["ups." + std::to_string(i)])->forward(ctx, x);
        ggml_tensor* sum = nullptr;
        for (int j = 0; j < kernels; ++j) {
            // The blocks of a stage run in parallel on the same upsampled x; their mean, not their
            // chain, goes to the next stage.
            ggml_tensor* r = as<AMPBlock1>(blocks["resblocks." + std::to_string(i * kernels + j)])->forward(ctx, x);
            sum = sum == nullptr ? r : ggml_add(c, sum, r);
        }
        x = ggml_ext_scale(c, sum, 1.0f / (float)kernels);
    }
    x = as<Activation1D>(blocks["act_post"])->forward(ctx, x);
    // Fixes extent 2 at 1, so a batch above one fails here.
    x = ggml_reshape_3d(c, x, x->ne[0], x->ne[1], 1);
    x = as<Conv1D>(blocks["conv_post"])->forward(ctx, x);
    // The main vocoder's output is limited here; the extension's is a residual and is limited only
    // after decode has added the skip path.
    return clamp_output ? ggml_clamp(c, x, -1.0f, 1.0f) : x;
}

ggml_tensor* prepare_vocoder_input(ggml_context* ctx, ggml_tensor* spectrogram) {
    GGML_ASSERT(spectrogram->ne[2] == 2);
    // [M, frames, 2, B] -> [frames, M, 2, B]; the two channels' bins are then consecutive rows.
    ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, spectrogram, 1, 0, 2, 3));
    // Bin m of channel ch becomes row ch * M + m, so with 64 bins the second channel starts at row
    // 64.
    return ggml_reshape_4d(ctx, x, x->ne[0], 2 * x->ne[1], 1, x->ne[3]);
}

// Computes the short-time Fourier transform as a strided convolution with the stored basis, whose
// first half of output channels is the real part and second half the imaginary part. The asserts
// fix that layout and F32 inputs before a node is made.
ggml_tensor* compute_log_mel(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* forward_basis,
                             ggml_tensor* mel_basis, int hop) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(waveform != nullptr);
    GGML_ASSERT(waveform->type == GGML_TYPE_F32);
    GGML_ASSERT(forward_basis->type == GGML_TYPE_F32);
    GGML_ASSERT(mel_basis->type == GGML_TYPE_F32);
    GGML_ASSERT(forward_basis->ne[1] == 1);
    const int64_t stft_channels = forward_basis->ne[2];
    GGML_ASSERT(stft_channels % 2 == 0);
    const int64_t n_freqs = stft_channels / 2;
    GGML_ASSERT(mel_basis->ne[0] == n_freqs);
    GGML_ASSERT(waveform->ne[3] == 1);
    ggml_context* c = ctx->ctx;
    const int64_t P = waveform->ne[0], channels = waveform->ne[1], batch = waveform->ne[2];
    const int64_t n_fft = forward_basis->ne[0];
    // Left padding of n_fft - hop makes the frame count P / hop, rounded down. With n_fft 512, hop
    // 80 and P = 1600: padded 2032, and (2032 - 512) / 80 + 1 = 20 frames.
    const int64_t pad = n_fft - hop;
    const int64_t padded = pad > 0 ? P + pad : P;
    // The comparison keeps a signal shorter than one window from yielding a bogus count out of a
    // negative division; it gives 0 and the assert stops it.
    const int64_t frame_count = padded < n_fft ? 0 : (padded - n_fft) / hop + 1;
    GGML_ASSERT(frame_count > 0);
    // Causal: the zeros go before the first sample.
    ggml_tensor* x = ggml_reshape_3d(c, ggml_ext_cont(c, waveform), P, 1, channels * batch);
    if (pad > 0) {
        x = ggml_ext_pad_ext(c, ctx->backend, x, (int)pad, 0, 0, 0, 0, 0, 0, 0);
    }
    ggml_tensor* frames;
    // Same strided product in two forms: here as a 2-D convolution of height 1, below as a 1-D
    // one. Both must end as [frames, 2 n_freqs, channels * batch], which the asserts after the
    // branch verify.
    if (ctx->cpu_gemm) {
        ggml_tensor* x4 = ggml_reshape_4d(c, ggml_ext_cont(c, x), padded, 1, 1, channels * batch);
        ggml_tensor* w4 = ggml_reshape_4d(c, forward_basis, n_fft, 1, 1, stft_channels);
        frames = ggml_ext_conv_2d(c, x4, w4, nullptr, hop, 1, 0, 0, 1, 1, 1.0f, false, false, false, true);
        frames = ggml_reshape_3d(c, frames, frames->ne[0], stft_channels, channels * batch);
    } else {
        frames = ggml_ext_conv_1d_grouped(c, x, forward_basis, nullptr, hop, 0, 1, 1, true);
    }
    GGML_ASSERT(frames->ne[0] == frame_count);
    GGML_ASSERT(frames->ne[1] == stft_channels);
    GGML_ASSERT(frames->ne[2] == channels * batch);
    ggml_tensor* re = ggml_ext_slice(c, frames, 1, 0, n_freqs, true);
    ggml_tensor* im = ggml_ext_slice(c, frames, 1, n_freqs, stft_channels, true);
    ggml_tensor* magnitude = ggml_sqrt(c, ggml_add(c, ggml_sqr(c, re), ggml_sqr(c, im)));  // amplitude
    // ggml_mul_mat sums over extent 0 of both operands, so frequency has to be moved there to meet
    // the mel basis.
    magnitude = ggml_ext_transpose_cont(c, magnitude, ctx->cpu_gemm);                      // [n_freqs, frames, N]
    ggml_tensor* mel = ggml_mul_mat(c, mel_basis, magnitude);                              // [mel, frames, N]
    // The floor keeps silence finite: ln(1e-5) is about -11.5, where a zero would give minus
    // infinity.
    mel = ggml_log(c, ggml_clamp(c, mel, 1e-5f, FLT_MAX));
    return ggml_reshape_4d(c, mel, mel->ne[0], frame_count, channels, batch);
}

// ---------------------------------------------------------------------------------------------
// The autoencoder

LTXAudioVAE::LTXAudioVAE(const LTXAudioVAEConfig& config) : config(config) {
    // Block names double as weight name prefixes, so they have to match the stored tensors.
    blocks["audio_vae.decoder"] = std::make_shared<AudioDecoder>(config);
    blocks["vocoder.vocoder"] = std::make_shared<Vocoder>(config, false, true);
    if (config.has_bwe) {
        blocks["vocoder.bwe_generator"] = std::make_shared<Vocoder>(config, true, false);
    }
}

void LTXAudioVAE::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                              const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    // Must equal the length of the stored statistics; the decoder reshapes both to channels *
    // bins.
    const int64_t stats = (int64_t)config.latent_channels * config.latent_frequency_bins;
    params[kMean] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, stats);
    params[kStd] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, stats);
    if (config.has_bwe) {
        const int64_t n_fft = config.bwe_n_fft;
        // A window of n_fft samples has n_fft / 2 + 1 frequencies, and the bases hold a real and
        // an imaginary row for each: 512 gives 257 and 514.
        params[kMelBasis] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_fft / 2 + 1, config.bwe_mel_bins);
        params[kForwardBasis] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_fft, 1, 2 * (n_fft / 2) + 2);
        params[kInverseBasis] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_fft, 1, 2 * (n_fft / 2) + 2);  // not computed
    }
}

// latent [F, T, C, 1] -> [samples, out_channels, 1].
ggml_tensor* LTXAudioVAE::spectrogram(GGMLRunnerContext* ctx, ggml_tensor* latent) {
    const int T = (int)latent->ne[1];
    return as<AudioDecoder>(blocks["audio_vae.decoder"])
        ->forward(ctx, latent, params[kMean], params[kStd], 4 * T - 3, config.mel_bins);
}

// Without the extension the main vocoder's waveform is the result and skip_filter may be null;
// with it the filter is required.
ggml_tensor* LTXAudioVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* skip_filter) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* spec = spectrogram(ctx, latent);
    ggml_tensor* w = as<Vocoder>(blocks["vocoder.vocoder"])->forward(ctx, spec);  // [T0, channels, 1]
    if (!config.has_bwe) {
        return w;
    }
    GGML_ASSERT(skip_filter != nullptr);
    const int64_t T0 = w->ne[0], channels = w->ne[1], batch = w->ne[2];
    const int64_t hop = config.bwe_hop_length;
    // Rounds the length up to whole hops so that the second spectrogram covers the last samples. A
    // length of 2721 with hop 80 gets 79 zeros and becomes 2800; an exact multiple gets none. The
    // surplus is cut off at the end through T0.
    if (T0 % hop != 0) {
        w = ggml_ext_pad_ext(c, ctx->backend, w, 0, (int)(hop - T0 % hop), 0, 0, 0, 0, 0, 0);
    }
    const int64_t P = w->ne[0];
    ggml_tensor* mel_basis = params[kMelBasis];
    ggml_tensor* stft_basis = params[kForwardBasis];
    GGML_ASSERT(mel_basis != nullptr && stft_basis != nullptr);
    ggml_tensor* s2 = compute_log_mel(ctx, w, stft_basis, mel_basis, (int)hop);       // [64, P / 80, channels, 1]
    // The generator's strides have to multiply to r * hop, because its output is added sample by
    // sample to a skip signal of r P samples.
    ggml_tensor* g = as<Vocoder>(blocks["vocoder.bwe_generator"])->forward(ctx, s2);  // [3 P, channels, 1]
    const int r = config.bwe_input_sample_rate != 0 ? config.bwe_output_sample_rate / config.bwe_input_sample_rate : 0;
    ggml_tensor* skip = w;
    if (r > 1) {
        const int64_t kernel_size = 14 * r + 1;
        ggml_tensor* filter = ggml_reshape_4d(c, skip_filter, skip_filter->ne[0], 1, 1, 1);
        GGML_ASSERT(filter->ne[0] == kernel_size);
        ggml_tensor* s = ggml_reshape_3d(c, ggml_ext_cont(c, w), P, channels * batch, 1);
        // The filter reaches 7 input samples to each side, so the edge samples are repeated that
        // far; otherwise the signal would fade towards zero at both ends.
        s = replicate_pad_1d(ctx, s, 7, 7);
        s = filter_upsample_1d(c, s, filter, r);
        // Sample 0 of the waveform sits 7 r into the result from the padding and another 7 r from
        // the filter's centre, hence the start at 14 r. The upsampled length is r P + 27 r + 1, so
        // removing 13 r + 1 at the end leaves r P. For r = 3 that drops 42 in front and 40 behind.
        s = ggml_ext_slice(c, s, 0, 14 * r, s->ne[0] - (13 * r + 1), true);  // r P samples
        skip = ggml_reshape_3d(c, s, r * P, channels, batch);
    }
    ggml_tensor* out = ggml_clamp(c, ggml_add(c, g, skip), -1.0f, 1.0f);
    // Length of the unpadded waveform at the new rate: T0 = 2721 padded to 2800 gives 8400
    // samples, cut to 8163.
    const int64_t target = r * T0;
    if (out->ne[0] != target) {
        GGML_ASSERT(out->ne[0] > target);
        out = ggml_ext_slice(c, out, 0, 0, target, true);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Runner

LTXAudioVAERunner::LTXAudioVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : AudioVAERunner(backend, std::move(manager)),
      model_(probe_ltx_audio_vae_config(tensor_storage_map, &detect_problem_)),
      prefix_(!prefix.empty() && prefix.back() == '.' ? prefix.substr(0, prefix.size() - 1) : prefix) {
    for (const char* anchor : kAnchors) {
        if (find_tensor_storage("", tensor_storage_map, anchor) == nullptr) {
            refuse(std::string("the audio autoencoder files hold no LTX audio autoencoder (") + anchor +
                   " is missing)");
            return;
        }
    }
    // A problem met while probing is reported first, since the record is then incomplete and its
    // own check could blame the wrong thing.
    std::string problem = detect_problem_.empty() ? record_problem(model_.config) : detect_problem_;
    if (!problem.empty()) {
        refuse("cannot build the LTX audio autoencoder: " + problem);
        return;
    }
    if (!model_.init(get_params_ctx(), tensor_storage_map, prefix_)) {
        refuse("a weight of the audio autoencoder files cannot be used");
        return;
    }
    // Has to follow init, which creates the tensors whose extents are compared.
    problem = check_weights(tensor_storage_map);
    if (!problem.empty()) {
        refuse(problem);
        return;
    }
    if (model_.config.has_bwe) {
        bwe_skip_filter_ =
            bwe_skip_filter_taps(model_.config.bwe_input_sample_rate, model_.config.bwe_output_sample_rate);
    }
}

// Returns the first disagreement between the files and the built network, or an empty string. The
// statistics' length is tested first because latent bins are derived from it by division, and a
// plain shape mismatch would hide that cause.
std::string LTXAudioVAERunner::check_weights(const TensorStorageMap& tensor_storage_map) {
    const LTXAudioVAEConfig& c = model_.config;
    const TensorStorage* std_of_means = find_tensor_storage(prefix_, tensor_storage_map, kStd);
    if (std_of_means != nullptr && std_of_means->ne[0] % std::max(c.latent_channels, 1) != 0) {
        return std::string(kStd) + " holds " + std::to_string(std_of_means->ne[0]) + " values, not a multiple of the " +
               std::to_string(c.latent_channels) + " latent channels";
    }
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors);
    for (const auto& [name, t] : tensors) {
        auto it = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            return "the audio autoencoder files have no " + name +
                   " (an LTX audio autoencoder of the layout its other weights describe was expected)";
        }
        const TensorStorage& ts = it->second;
        // Compares all ggml extents, not just the used ones, so a tensor with an extra dimension
        // is refused too. Element types are not compared.
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            if (ts.ne[d] != t->ne[d]) {
                return name + " is " + shape_text(ts.ne, ts.n_dims) + " where the LTX audio autoencoder takes " +
                       shape_text(t->ne, ggml_n_dims(t));
            }
        }
    }
    return {};
}

void LTXAudioVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model_.get_param_tensors(tensors, prefix_);
}

int LTXAudioVAERunner::get_sample_rate() {
    const LTXAudioVAEConfig& c = model_.config;
    if (c.has_bwe) {
        return c.bwe_output_sample_rate;
    }
    // Spectrogram frames per second times samples per frame. Multiplying before dividing loses
    // nothing to truncation: 16000 * 160 / 160 = 16000.
    return (int)((int32_t)c.sample_rate * (int32_t)product(c.upsample_rates) / (int32_t)c.hop_length);
}

bool LTXAudioVAERunner::check_latent(const tavrin::Tensor<float>& latent) {
    if (!valid()) {
        LOG_ERROR("ltx audio vae: the autoencoder cannot run: %s", error().c_str());
        return false;
    }
    const LTXAudioVAEConfig& c = model_.config;
    const tavrin::Shape& shape = latent.shape();
    // Guards the indexing below: from here on shape[1] exists and is positive, and the next test
    // checks for a third extent before reading it.
    if (latent.empty() || shape.size() < 2 || shape[1] <= 0) {
        LOG_ERROR("ltx audio vae: the latent to decode is empty");
        return false;
    }
    bool fits = shape.size() >= 3 && shape[0] == c.latent_frequency_bins && shape[2] == c.latent_channels;
    // Extents past the third may be present but must be 1, since one request decodes one latent.
    for (size_t d = 3; d < shape.size(); ++d) {
        fits = fits && shape[d] == 1;
    }
    if (!fits) {
        LOG_ERROR("ltx audio vae: the latent to decode must be [%d, frames, %d, 1], not %s", c.latent_frequency_bins,
                  c.latent_channels, shape_text(shape.data(), (int)shape.size()).c_str());
        return false;
    }
    if (shape[1] > kMaxAudioLatentFrames) {
        LOG_ERROR("ltx audio vae: %lld latent frames are more than the %lld one decode takes", (long long)shape[1],
                  (long long)kMaxAudioLatentFrames);
        return false;
    }
    return true;
}

tavrin::Tensor<float> LTXAudioVAERunner::decode(int n_threads, const tavrin::Tensor<float>& latent) {
    if (!check_latent(latent)) {
        return {};
    }
    const tavrin::Shape& shape = latent.shape();
    // Accepted latents may have three extents or more; the graph code reads four, so the values
    // are given the shape [F, T, C, 1].
    const tavrin::Tensor<float> input({shape[0], shape[1], shape[2], 1}, latent.values());
    return run_graph(
        n_threads, input, "ltx audio vae decode",
        [this](GGMLRunnerContext* ctx, ggml_tensor* z) {
            ggml_tensor* skip = nullptr;
            if (model_.config.has_bwe) {
                // The taps become a graph input while the graph is being built, so each decode
                // makes its own tensor from the stored vector.
                skip = make_input_tensor(
                    tavrin::Tensor<float>({(int64_t)bwe_skip_filter_.size()}, bwe_skip_filter_));  // F32 [43]
            }
            ggml_tensor* w = model_.decode(ctx, z, skip);
            return ggml_reshape_4d(ctx->ctx, w, w->ne[0], w->ne[1], 1, 1);
        },
        kGraphNodes);
}

// Takes the same checks and input shape as decode but stops before the vocoder, returning the main
// log-mel spectrogram.
tavrin::Tensor<float> LTXAudioVAERunner::decode_spectrogram(int n_threads, const tavrin::Tensor<float>& latent) {
    if (!check_latent(latent)) {
        return {};
    }
    const tavrin::Shape& shape = latent.shape();
    const tavrin::Tensor<float> input({shape[0], shape[1], shape[2], 1}, latent.values());
    return run_graph(
        n_threads, input, "ltx audio vae spectrogram",
        [this](GGMLRunnerContext* ctx, ggml_tensor* z) { return model_.spectrogram(ctx, z); }, kGraphNodes);
}

}  // namespace tavrin::ltxv
