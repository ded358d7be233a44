// The LTX audio autoencoder of the LTX-2 audio-video family, decode only: a causal 2-D decoder turns
// the audio latent [16 frequency bins, T, 8 channels] into a stereo log-mel spectrogram of 64 bins
// and 4T - 3 frames, the BigVGAN vocoder turns that into a 16 kHz waveform (160 samples a frame),
// and, when the file holds it, the bandwidth extension analyses the waveform again (a causal STFT by
// convolution with the stored basis, log-mel) and a second generator predicts a 48 kHz signal that
// is added to a windowed-sinc resampled copy of the 16 kHz one. One graph for the whole call.
//
// Configuration is read off the weights (probe_ltx_audio_vae_config): the decoder's widths and
// depth, the latent and output channels, the vocoder's width and kernels, and whether the bandwidth
// extension is there; the strides, dilations and the bandwidth extension's sizes are fixed.
//
// Weights: the "audio_vae." and "vocoder." parts of the LTX-2 single file under the runner's prefix
// ("" in the engine): "audio_vae.decoder.{conv_in,mid.block_<1,2>,up.<i>.{block.<j>,upsample},
// conv_out}", "audio_vae.per_channel_statistics.{mean-of-means,std-of-means}",
// "vocoder.vocoder.{conv_pre,ups.<i>,resblocks.<j>.{convs1,convs2,acts1,acts2}.<k>,act_post,
// conv_post}", "vocoder.bwe_generator." (the same names), "vocoder.mel_stft.{mel_basis,
// stft_fn.forward_basis,stft_fn.inverse_basis}". The encoder's weights ("audio_vae.encoder.") are
// not read.
//
// Layouts (ggml order): latent [16, T, 8, 1]; spectrogram [64, 4T - 3, 2, 1]; waveform
// [samples, 2, 1, 1] in [-1, 1].
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/device_residency.h"
#include "model/common/ggml_block.h"
#include "model/vae/audio_blocks.h"
#include "model/vae/audio_vae.h"

namespace tavrin::ltxv {

struct LTXAudioVAEConfig {
    int sample_rate = 16000;  // of the main vocoder's waveform
    int hop_length = 160;     // waveform samples per spectrogram frame
    int mel_bins = 64;        // 4 x latent_frequency_bins
    int latent_channels = 8;
    int latent_frequency_bins = 16;
    int out_channels = 2;  // audio channels of the spectrogram and waveform
    int ch = 128;          // decoder width at level 0
    std::vector<int> ch_mult = {1, 2, 4};
    int num_res_blocks = 2;  // each level holds num_res_blocks + 1 residual blocks
    int upsample_initial_channel = 1536;
    std::vector<int> upsample_rates = {5, 2, 2, 2, 2, 2};
    std::vector<int> upsample_kernel_sizes = {11, 4, 4, 4, 4, 4};
    std::vector<int> resblock_kernel_sizes = {3, 7, 11};
    std::vector<std::vector<int>> resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    bool has_bwe = false;
    int bwe_input_sample_rate = 16000;
    int bwe_output_sample_rate = 48000;
    int bwe_hop_length = 80;
    int bwe_n_fft = 512;
    int bwe_mel_bins = 64;
    int bwe_upsample_initial_channel = 512;
    std::vector<int> bwe_upsample_rates = {6, 5, 2, 2, 2};
    std::vector<int> bwe_upsample_kernel_sizes = {12, 11, 4, 4, 4};
    std::vector<int> bwe_resblock_kernel_sizes = {3, 7, 11};
    std::vector<std::vector<int>> bwe_resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
};

// The record of the weights (names looked up without any prefix). Detection stops at the first
// missing anchor and keeps the defaults for the rest; a level number that is not a decimal number
// is skipped. Where the weights describe a network the runner cannot build (a main vocoder with
// other than six transposed convolutions, decoder levels not numbered 0 ... n - 1), the record keeps
// its defaults there and `problem` (when given) says why.
LTXAudioVAEConfig probe_ltx_audio_vae_config(const TensorStorageMap& tensor_storage_map,
                                             std::string* problem = nullptr);

// The causal STFT's magnitudes through the mel filterbank, natural log, floor 1e-5: waveform
// [P, channels, B] (P a multiple of hop) -> [mel, P / hop, channels, B]. forward_basis
// [n_fft, 1, 2 n_freqs] (real parts, then imaginary), mel_basis [n_freqs, mel].
ggml_tensor* compute_log_mel(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* forward_basis,
                             ggml_tensor* mel_basis, int hop);
// [M, frames, 2, B] -> [frames, 2 M, 1, B]: channel m < M is bin m of audio channel 0, M + m bin m
// of audio channel 1.
ggml_tensor* prepare_vocoder_input(ggml_context* ctx, ggml_tensor* spectrogram);
// The bandwidth extension's skip filter: 14 r + 1 taps of a Hann-windowed sinc at 0.99 of the
// input's Nyquist frequency, r = output rate / input rate; empty for r < 2.
std::vector<float> bwe_skip_filter_taps(int input_rate, int output_rate);

// Per-position RMS normalisation across channels (no learned scale), eps 1e-6; with silu, SiLU after.
class PixelNorm2D : public UnaryBlock {
public:
    explicit PixelNorm2D(float eps = 1e-6f) : eps(eps) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool silu);

    float eps;
};

// A 2-D convolution ("conv.weight" [kw, kh, in, out] in the file's type, F32 kept and every other
// type as F16; "conv.bias" F32) zero-padded causally in time (kh - 1 rows before) and symmetrically
// in frequency: x [F, T, C_in, B] -> [F, T, C_out, B].
class HeightCausalConv2D : public UnaryBlock {
public:
    HeightCausalConv2D(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_channels, out_channels;
    std::pair<int, int> kernel;  // (kh, kw)

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// norm1, SiLU, conv1, norm2, SiLU, conv2, plus the input (through nin_shortcut when in != out).
class AudioResnetBlock2D : public GGMLBlock {
public:
    AudioResnetBlock2D(int64_t in, int64_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t in, out;
};

// Nearest 2x upsampling, "conv", the first time row dropped: [F, T, C] -> [2F, 2T - 1, C].
class AudioUpsample2D : public GGMLBlock {
public:
    explicit AudioUpsample2D(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioDecoder : public GGMLBlock {
public:
    explicit AudioDecoder(const LTXAudioVAEConfig& config);
    // latent [F, T, C, B] (normalised), the statistics [C F] -> spectrogram [mel, target_frames, 2, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* mean, ggml_tensor* std,
                         int target_frames, int target_mel_bins);

    LTXAudioVAEConfig config;
};

// The AMP block: for each of three dilations, x += convs2(acts2(convs1(acts1(x)))).
class AMPBlock1 : public GGMLBlock {
public:
    AMPBlock1(int64_t channels, int kernel, const std::vector<int>& dilations);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    std::vector<int> dilations;
};

// The BigVGAN generator: spectrogram [M, frames, 2, B] -> waveform [samples, out_channels, B].
class Vocoder : public GGMLBlock {
public:
    Vocoder(const LTXAudioVAEConfig& config, bool is_bwe_generator, bool clamp_output);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* spectrogram);

    LTXAudioVAEConfig config;
    bool is_bwe_generator, clamp_output;
    int stages, kernels;
};

class LTXAudioVAE : public GGMLBlock {
public:
    explicit LTXAudioVAE(const LTXAudioVAEConfig& config);
    // latent [F, T, C, 1] -> waveform [samples, out_channels, 1]; skip_filter null unless has_bwe.
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* skip_filter);
    // latent [F, T, C, 1] -> spectrogram [mel, 4T - 3, out_channels, 1].
    ggml_tensor* spectrogram(GGMLRunnerContext* ctx, ggml_tensor* latent);

    LTXAudioVAEConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// The longest latent one decode takes: 60 s of sound (6001 spectrogram frames). The whole clip is
// one graph; at the published size on the CPU a decode takes about 0.9 GiB for 10 s besides the
// weights, with or without the bandwidth extension (about 5.5 GiB at the cap).
inline constexpr int64_t kMaxAudioLatentFrames = 1501;

class LTXAudioVAERunner : public AudioVAERunner {
public:
    LTXAudioVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                      std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "ltx_audio_vae"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    // latent [16, T, 8, 1] -> [samples, 2, 1, 1]: 160 (4T - 3) samples at 16 kHz, 480 (4T - 3) at
    // 48 kHz with the bandwidth extension. Empty (after an error line) for an empty latent, another
    // bin or channel count, a batch, more than kMaxAudioLatentFrames frames or a failed computation.
    tavrin::Tensor<float> decode(int n_threads, const tavrin::Tensor<float>& latent) override;
    int get_sample_rate() override;
    // The decoder's log-mel spectrogram [64, 4T - 3, 2, 1] of a latent alone, without the vocoder
    // (for diagnostics and tests); the same checks as decode.
    tavrin::Tensor<float> decode_spectrogram(int n_threads, const tavrin::Tensor<float>& latent);

    const LTXAudioVAEConfig& config() const { return model_.config; }
    const std::vector<float>& bwe_skip_filter() const { return bwe_skip_filter_; }

private:
    std::string check_weights(const TensorStorageMap& tensor_storage_map);
    // Whether the latent can be decoded (an error line when not).
    bool check_latent(const tavrin::Tensor<float>& latent);

    std::string detect_problem_;  // before model_: its record is detected first
    LTXAudioVAE model_;
    std::string prefix_;
    std::vector<float> bwe_skip_filter_;
};

}  // namespace tavrin::ltxv
