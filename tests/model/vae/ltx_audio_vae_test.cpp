// The LTX audio autoencoder against diffusers' AutoencoderKLLTX2Audio decoder with LTX2Vocoder and
// LTX2VocoderWithBWE (tools/fixtures/make_audio_vae_fixtures.py): the LTX-2 single file's names
// written from the manifests and read through the model loader, on the CPU (the program's own
// kernels) and on a loopback RPC device (ggml's operations): spectrograms of 1 and 97 frames,
// 160 (4T - 3) samples at 16 kHz, the bandwidth extension at its published sizes behind a reduced
// main vocoder whose waveform is not a multiple of the STFT hop (padded, then cut back to three
// times its length), the skip filter against diffusers' UpSample1d; the configuration read off
// catalogs of names and shapes with every refusal; refused latents.
//
// Tolerance: every output within 1e-3 of the reference's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/temp_dir.h"
#include "core/graph/static_residency_manager.h"
#include "core/runner_test_util.h"
#include "model/vae/ltx_audio_vae.h"
#include "model_io/model_loader.h"

namespace {

using tavrin::Tensor;
using tavrin::ltxv::LTXAudioVAEConfig;
using tavrin::ltxv::LTXAudioVAERunner;

constexpr int kThreads = 2;

// The STFT buffers the fixture script computed by formula (hann_dft_basis, mel_filterbank).
std::vector<float> hann_dft_basis() {
    // The window length equals the transform length, so no zero padding is needed. The frequencies
    // run from 0 to n_fft / 2 inclusive, which is 257 rows.
    constexpr int n_fft = 512;
    std::vector<float> out;
    // The 257 cosine rows come first, then the 257 negated sine rows, with n running fastest. That
    // makes 2 x 257 x 512 = 263168 values, and swapping the two parts would exchange the real and
    // imaginary outputs.
    for (int part = 0; part < 2; ++part) {
        for (int k = 0; k <= n_fft / 2; ++k) {
            for (int n = 0; n < n_fft; ++n) {
                // Dividing by n_fft rather than n_fft - 1 gives the periodic Hann window: 0 at n =
                // 0, 1 at n = 256, and a small non-zero value at n = 511.
                const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / n_fft);
                const double angle = 2.0 * M_PI * k * n / n_fft;
                // The sine carries a minus sign because the forward transform multiplies by exp(-i
                // angle). The arithmetic stays in double and is narrowed to float once, here.
                out.push_back((float)((part == 0 ? std::cos(angle) : -std::sin(angle)) * window));
            }
        }
    }
    return out;
}

// Builds 64 triangular filters over 257 frequency bins, one row of 257 weights per mel band (16448
// values). The band edges are equally spaced in mels, so the triangles widen in hertz as the band
// number grows.
std::vector<float> mel_filterbank() {
    constexpr int rate = 16000, n_fft = 512, mels = 64, freqs = n_fft / 2 + 1;
    // The two lambdas are inverses of each other: 0 Hz is 0 mel, and 700 Hz is 2595 log10(2),
    // about 781 mel.
    const auto to_mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    const auto to_hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    const auto linspace = [](double a, double b, int n, int i) {
        // The last point is returned as b itself, since the multiplied-out form could miss it by a
        // rounding error. The callers pass n of at least 2, so n - 1 is not zero.
        return i == n - 1 ? b : (double)i * ((b - a) / (n - 1)) + a;
    };
    // Filter m reads edges m, m + 1 and m + 2, so 64 filters need 66 edges; the last filter uses
    // edges 63, 64 and 65.
    std::vector<double> edges(mels + 2);
    for (int i = 0; i < mels + 2; ++i) {
        edges[i] = to_hz(linspace(to_mel(0.0), to_mel(rate / 2.0), mels + 2, i));
    }
    std::vector<float> out;
    for (int m = 0; m < mels; ++m) {
        for (int f = 0; f < freqs; ++f) {
            // Bins lie 8000 / 256 = 31.25 Hz apart, with bin 256 exactly at half the sample rate.
            const double hz = linspace(0.0, rate / 2.0, freqs, f);
            // This slope goes from 0 at the lower edge to 1 at the centre, and the next one from 1
            // at the centre to 0 at the upper edge. The smaller of the two is the triangle;
            // outside it one of them is negative, which the clamp to 0 removes.
            const double rise = (hz - edges[m]) / (edges[m + 1] - edges[m]);
            const double fall = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
            // The factor 2 / width gives each triangle unit area: height 2 / width times width,
            // halved, is 1. Without it the wide upper bands would weigh more than the narrow lower
            // ones.
            out.push_back((float)(std::max(0.0, std::min(rise, fall)) * 2.0 / (edges[m + 2] - edges[m])));
        }
    }
    return out;
}

// Returns one model's manifest with the computed STFT buffers filled in. The file is parsed on the
// first call and kept for later ones.
nlohmann::json manifest(const std::string& label) {
    static const nlohmann::json all =
        test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/audio/audio_vae_models.json.gz");
    // This is a copy, so the large arrays added below do not end up in the shared manifest.
    nlohmann::json m = all.at(label);
    for (auto& e : m.at("tensors")) {
        // An entry with a "basis" key names its contents instead of holding them. The value "mel"
        // selects the filterbank and any other value the DFT basis.
        if (e.contains("basis")) {
            e["data"] = e.at("basis") == "mel" ? mel_filterbank() : hann_dft_basis();
        }
    }
    return m;
}

const test::FixtureFile& references() {
    // Opened on first use and kept until the program ends, so the returned reference stays valid
    // for every test.
    static const test::FixtureFile file("model/audio/audio_vae.safetensors");
    return file;
}

// Reads a reference and appends extents of 1 until it has `rank` dimensions, so its shape can be
// compared with a runner's output directly. A stored [16, 25, 8] becomes [16, 25, 8, 1]; a tensor
// that already has that rank keeps its shape.
Tensor<float> href(const std::string& name, size_t rank = 4) {
    test::FixtureTensor t = references().get(name);
    tavrin::Shape shape(t.ne.begin(), t.ne.end());
    while (shape.size() < rank) {
        shape.push_back(1);
    }
    // The shape was copied out above, so the values of this local tensor can be moved rather than
    // copied.
    return Tensor<float>(shape, std::move(t.values));
}

// Gives the largest absolute difference divided by the spread (maximum minus minimum) of the
// reference. With a reference from -0.5 to 0.5, one sample off by 0.002 yields 0.002 and fails a
// limit of 1e-3, however good the other samples are.
double error_of_range(const Tensor<float>& got, const Tensor<float>& want) {
    EXPECT_EQ(got.shape(), want.shape());
    if (got.shape() != want.shape()) {
        // Infinity fails the caller's upper limit too, and returning here keeps the loop below
        // from indexing tensors of different sizes.
        return INFINITY;
    }
    const auto [lo, hi] = std::minmax_element(want.values().begin(), want.values().end());
    double worst = 0.0;
    for (size_t i = 0; i < want.values().size(); ++i) {
        worst = std::max(worst, std::fabs((double)got.values()[i] - want.values()[i]));
    }
    // The floor of 1e-12 avoids a division by zero when the reference is constant.
    return worst / std::max(1e-12, (double)*hi - *lo);
}

// One LTX-2 audio file from a manifest, read by the loader (names converted for the LTX
// audio-video version), and the runner over it.
struct Loaded {
    // Writes the manifest as a file, reads it back with converted names, builds the runner from
    // the resulting catalog and then loads its weights. The backend is borrowed and must outlive
    // this object.
    Loaded(const nlohmann::json& m, ggml_backend_t backend) : dir("ltx_audio") {
        path = dir.file("ltx_audio_vae.safetensors");
        test::write_manifest_model(m, path);
        // A fatal assertion cannot be used in a constructor, so failures are recorded here, or
        // left in `loaded` and the runner's own state for the test to assert on.
        EXPECT_TRUE(loader.init_from_file_and_convert_name(path, "", VERSION_LTXAV));
        runner = std::make_unique<LTXAudioVAERunner>(backend, loader.catalog(), "", manager);
        // A runner that refused the catalog is kept without weights, so that a test can still
        // print its error().
        if (runner->valid()) {
            std::map<std::string, ggml_tensor*> params;
            runner->get_param_tensors(params);
            std::vector<ggml_tensor*> all;
            for (const auto& [name, t] : params) {
                all.push_back(t);
            }
            // The parameters must be registered with the manager before the loader fills them; &&
            // skips the loading when registration fails.
            loaded = manager->add_params(all, backend) && loader.load_tensors(params);
        }
    }

    // Members are destroyed in reverse order: the runner goes first, then the manager, the loader
    // and finally the folder with the file. Keep the runner below the objects it was built from.
    tavrin_test::TempDir dir;
    std::string path;
    ModelLoader loader;
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<LTXAudioVAERunner> runner;
    bool loaded = false;
};

// The waveform reference [channels, samples] as the runner lays it out: [samples, channels, 1, 1].
Tensor<float> wave_reference(const std::string& name) {
    return href(name);
}

TEST(LTXAudioVAE, MatchesDiffusersWithoutBandwidthExtension) {
    // Both backends are declared outside the loop because each Loaded borrows one and must be gone
    // before it is freed.
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr rpc = rpc_backend(0);
    for (ggml_backend_t backend : {cpu.get(), rpc.get()}) {
        SCOPED_TRACE(ggml_backend_name(backend));
        Loaded m(manifest("ltx/plain"), backend);
        ASSERT_TRUE(m.runner->valid()) << m.runner->error();
        ASSERT_TRUE(m.loaded);
        const LTXAudioVAEConfig& c = m.runner->config();
        EXPECT_FALSE(c.has_bwe);
        EXPECT_EQ(c.ch, 16);
        EXPECT_EQ(c.ch_mult, (std::vector<int>{1, 2, 4}));
        EXPECT_EQ(c.num_res_blocks, 1);
        EXPECT_EQ(c.upsample_initial_channel, 128);
        EXPECT_EQ(m.runner->get_sample_rate(), 16000);
        // Without the extension there is no resampling step, so no filter is prepared.
        EXPECT_TRUE(m.runner->bwe_skip_filter().empty());
        EXPECT_TRUE(m.runner->encode(kThreads, Tensor<float>({800, 2, 1, 1})).empty());  // no encoder
        std::map<std::string, ggml_tensor*> params;
        m.runner->get_param_tensors(params);
        EXPECT_EQ(params.size(), m.loader.catalog().size());  // every stored tensor is a weight
        for (int64_t t : {1, 25}) {
            SCOPED_TRACE("T " + std::to_string(t));
            const std::string n = std::to_string(t);
            const Tensor<float> z = href("ltx:latent." + n);  // [16, T, 8, 1]
            const Tensor<float> spec = m.runner->decode_spectrogram(kThreads, z);
            // T latent frames give 4T - 3 spectrogram frames: 1 gives 1 and 25 gives 97. The
            // second extent is therefore time, the first the 64 mel bins and the third the two
            // audio channels.
            ASSERT_EQ(spec.shape(), (tavrin::Shape{64, 4 * t - 3, 2, 1}));
            EXPECT_LE(error_of_range(spec, href("ltx:spec." + n)), 1e-3);
            const Tensor<float> y = m.runner->decode(kThreads, z);
            // Each spectrogram frame becomes 160 samples at 16 kHz, so 97 frames make 15520.
            ASSERT_EQ(y.shape(), (tavrin::Shape{160 * (4 * t - 3), 2, 1, 1}));
            EXPECT_LE(error_of_range(y, wave_reference("ltx:wave." + n)), 1e-3);
            // The reference comparison tolerates small errors around full scale, so the bound of 1
            // is checked separately. The assertion stops at the first sample outside it instead of
            // reporting thousands.
            for (float v : y.values()) {
                ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
            }
        }
    }
}

// Runs the whole chain, main vocoder and then extension, on both backends. Only the final waveform
// is compared, so a fault in any stage shows up here.
TEST(LTXAudioVAE, BandwidthExtensionMatchesDiffusers) {
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr rpc = rpc_backend(0);
    for (ggml_backend_t backend : {cpu.get(), rpc.get()}) {
        SCOPED_TRACE(ggml_backend_name(backend));
        Loaded m(manifest("ltx/bwe"), backend);
        ASSERT_TRUE(m.runner->valid()) << m.runner->error();
        ASSERT_TRUE(m.loaded);
        EXPECT_TRUE(m.runner->config().has_bwe);
        EXPECT_EQ(m.runner->config().upsample_kernel_sizes, (std::vector<int>{12, 4, 4, 4, 4, 4}));
        // The rate reported is that of the extended output, three times the main vocoder's 16000.
        EXPECT_EQ(m.runner->get_sample_rate(), 48000);
        // Six latent frames give 4 x 6 - 3 = 21 spectrogram frames, the count the expected length
        // below starts from.
        const Tensor<float> z = href("ltx_bwe:latent.6");
        const Tensor<float> y = m.runner->decode(kThreads, z);
        // 21 spectrogram frames: the main vocoder's 160 x 21 + 32 = 3392 samples (not whole STFT
        // hops: padded to 3440 for the analysis), three times that at 48 kHz.
        ASSERT_EQ(y.shape(), (tavrin::Shape{3 * 3392, 2, 1, 1}));
        EXPECT_LE(error_of_range(y, wave_reference("ltx_bwe:wave.6")), 1e-3);
        for (float v : y.values()) {
            ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
        }
    }
}

// The 43 taps (real division in t = (i / r - 7) 0.99) are diffusers' hann UpSample1d filter.
TEST(LTXAudioVAE, SkipFilterIsTheHannWindowedSinc) {
    // The ratio r is 48000 / 16000 = 3, so the filter's centre lies at i = 21, where t = (21 / 3 -
    // 7) 0.99 = 0.
    const std::vector<float> taps = tavrin::ltxv::bwe_skip_filter_taps(16000, 48000);
    const test::FixtureTensor want = references().get("ltx:skip_filter");
    // Both lengths are asserted, not just expected, because the loop and the fixed indices up to
    // 42 below rely on them.
    ASSERT_EQ(taps.size(), 43u);
    ASSERT_EQ(want.values.size(), 43u);
    for (size_t i = 0; i < taps.size(); ++i) {
        EXPECT_NEAR(taps[i], want.values[i], 1e-7) << i;
    }
    // At t = 0 the sinc and the window are both 1, leaving the scale 0.99 / 3 = 0.33. An integer
    // division in i / r would still pass here and is caught by the comparison above.
    EXPECT_NEAR(taps[21], 0.33f, 1e-7);
    // For i = 2, t = (2 / 3 - 7) 0.99 = -6.27, while i = 3 gives -5.94. The three taps at each end
    // thus lie past |t| = 6, where the window has closed; the bound allows for a rounding residue
    // instead of an exact zero.
    for (size_t i : {0, 1, 2, 40, 41, 42}) {
        EXPECT_LT(std::fabs(taps[i]), 1e-30) << i;
    }
    // Equal rates need no filter, and an input rate of 0 has no ratio. Both give an empty vector.
    EXPECT_TRUE(tavrin::ltxv::bwe_skip_filter_taps(16000, 16000).empty());
    EXPECT_TRUE(tavrin::ltxv::bwe_skip_filter_taps(0, 48000).empty());
}

TEST(LTXAudioVAE, RefusesLatentsBeforeAnyGraph) {
    ggml_backend_ptr cpu = cpu_backend();
    Loaded m(manifest("ltx/plain"), cpu.get());
    ASSERT_TRUE(m.loaded);
    // Each case pairs a latent with a piece of the expected error. The rank-2 case holds 16 x 24 =
    // 384 values, as many as a valid [16, 3, 8, 1], so a check of the element count alone would
    // let it through. Zero frames is reported as empty, not as a wrong shape.
    const struct {
        const char* what;
        Tensor<float> latent;
        const char* message;
    } cases[] = {
        {"empty", Tensor<float>(), "empty"},
        {"no frames", Tensor<float>({16, 0, 8, 1}), "empty"},
        {"8 bins", Tensor<float>({8, 3, 8, 1}), "must be [16, frames, 8, 1]"},
        {"4 channels", Tensor<float>({16, 3, 4, 1}), "must be [16, frames, 8, 1]"},
        {"a batch of two", Tensor<float>({16, 3, 8, 2}), "must be [16, frames, 8, 1]"},
        {"rank 2", Tensor<float>({16, 24}), "must be [16, frames, 8, 1]"},
        {"above the cap", Tensor<float>({16, tavrin::ltxv::kMaxAudioLatentFrames + 1, 8, 1}), "more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture per case ensures that the matched message was logged by this decode and
        // not by an earlier one.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(m.runner->decode(kThreads, c.latent).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

// ---- configuration off catalogs ------------------------------------------------------------

// The published layout's names and shapes, as the LTX-2 single file lists them, in the order given
// by `first` (names starting with it come first).
TensorStorageMap published(bool bwe = true, const std::string& first = "") {
    LTXAudioVAEConfig c;
    c.has_bwe = bwe;
    tavrin::ltxv::LTXAudioVAE block(c);
    // The last field is no_alloc: the context holds tensor descriptors without data, so the
    // full-size network can be described without memory for its weights.
    ggml_init_params ip = {ggml_tensor_overhead() * 65536, nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    block.init(ctx.get(), {}, "");
    std::map<std::string, ggml_tensor*> params;
    block.get_param_tensors(params, "");
    TensorStorageMap catalog;
    // `params` is sorted by name, so a single pass would fix the order. Pass 0 inserts the names
    // that start with `first` and pass 1 the others; with an empty `first`, pass 0 inserts
    // nothing.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [name, t] : params) {
            const bool early = !first.empty() && name.starts_with(first);
            if ((pass == 0) != early) {
                continue;
            }
            TensorStorage ts;
            ts.name = name;
            ts.type = t->type;
            ts.n_dims = std::max(ggml_n_dims(t), 1);
            std::copy(t->ne, t->ne + 4, ts.ne);
            catalog.insert({name, ts});
        }
    }
    return catalog;
}

// Drops each name starting with `prefix` and keeps the order of the rest. The trailing dot in the
// callers' prefixes matters: "ups.5." does not match a name under "ups.50.".
TensorStorageMap without(const TensorStorageMap& catalog, const std::string& prefix) {
    TensorStorageMap out;
    for (const auto& [name, ts] : catalog) {
        if (!name.starts_with(prefix)) {
            out.insert({name, ts});
        }
    }
    return out;
}

// Works on its own copy of the catalog, so calls can be chained. An existing name is replaced and
// a new one added, as an F32 tensor of the given extents.
TensorStorageMap with(TensorStorageMap catalog, const std::string& name, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name = name;
    ts.type = GGML_TYPE_F32;
    ts.n_dims = (int)ne.size();
    // Extents not given are 1, so {256} is stored as [256, 1, 1, 1].
    std::fill(ts.ne, ts.ne + 4, 1);
    std::copy(ne.begin(), ne.end(), ts.ne);
    catalog[name] = ts;
    return catalog;
}

TEST(LTXAudioVAE, ReadsItsConfigurationOffTheWeights) {
    ggml_backend_ptr cpu = cpu_backend();
    const LTXAudioVAEConfig defaults;
    {
        tavrin_test::LogCapture log;
        std::string problem;
        const LTXAudioVAEConfig c = tavrin::ltxv::probe_ltx_audio_vae_config(published(), &problem);
        EXPECT_TRUE(problem.empty()) << problem;
        EXPECT_TRUE(c.has_bwe);
        EXPECT_EQ(c.ch, 128);
        EXPECT_EQ(c.ch_mult, (std::vector<int>{1, 2, 4}));
        EXPECT_EQ(c.num_res_blocks, 2);
        EXPECT_EQ(c.upsample_initial_channel, 1536);
        EXPECT_EQ(c.upsample_kernel_sizes, defaults.upsample_kernel_sizes);
        EXPECT_EQ(c.resblock_kernel_sizes, defaults.resblock_kernel_sizes);
        EXPECT_EQ(c.mel_bins, 64);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "has_bwe = true")) << log.dump();
        LTXAudioVAERunner runner(cpu.get(), published(), "");
        EXPECT_TRUE(runner.valid()) << runner.error();
        EXPECT_EQ(runner.get_sample_rate(), 48000);
        // 43 taps are the filter for 16 kHz to 48 kHz, so the runner derived it from the catalog
        // alone, with no weights loaded.
        EXPECT_EQ(runner.bwe_skip_filter().size(), 43u);
    }
    {
        // The mel_stft tensors are still present in this catalog; the generator's absence alone
        // turns has_bwe off.
        const TensorStorageMap catalog = without(published(), "vocoder.bwe_generator.");
        const LTXAudioVAEConfig c = tavrin::ltxv::probe_ltx_audio_vae_config(catalog);
        EXPECT_FALSE(c.has_bwe);
        // With those tensors gone as well, the runner must still be valid, and its parameter list
        // must not name the missing mel basis.
        LTXAudioVAERunner runner(cpu.get(), without(catalog, "vocoder.mel_stft."), "");
        EXPECT_TRUE(runner.valid()) << runner.error();
        EXPECT_EQ(runner.get_sample_rate(), 16000);
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params);
        EXPECT_EQ(params.count("vocoder.mel_stft.mel_basis"), 0u);
        EXPECT_TRUE(runner.bwe_skip_filter().empty());
    }
    {
        // Levels found 2, 0, 1 in storage order; a level named by something else than a number.
        TensorStorageMap catalog = published(true, "audio_vae.decoder.up.2.");
        catalog = with(catalog, "audio_vae.decoder.up.x1.block.0.conv1.conv.weight", {3, 3, 4, 4});
        // This number does not fit a 32-bit integer. It has to be ignored like "x1" and not wrap
        // round to some small level; 99999, which does fit, is refused in the test below.
        catalog = with(catalog, "audio_vae.decoder.up.999999999999.block.0.conv1.conv.weight", {3, 3, 4, 4});
        // Confirms that the catalog keeps insertion order. If it sorted its names, level 0 would
        // come first and the case would prove nothing about the order.
        ASSERT_TRUE(catalog.begin()->first.starts_with("audio_vae.decoder.up.2."));
        std::string problem;
        const LTXAudioVAEConfig c = tavrin::ltxv::probe_ltx_audio_vae_config(catalog, &problem);
        EXPECT_TRUE(problem.empty()) << problem;
        EXPECT_EQ(c.ch, 128);
        EXPECT_EQ(c.ch_mult, (std::vector<int>{1, 2, 4}));
    }
    {
        // No decoder level at all: detection stops there; what came before is the file's.
        TensorStorageMap catalog = without(published(false), "audio_vae.decoder.up.");
        // The inputs of conv_in give the 16 latent channels, 256 statistics over 16 channels give
        // 16 frequency bins, and the 128 inputs of conv_pre are 64 mel bins for each of two audio
        // channels.
        catalog = with(catalog, "audio_vae.decoder.conv_in.conv.weight", {3, 3, 16, 512});
        catalog = with(catalog, "audio_vae.per_channel_statistics.std-of-means", {256});
        catalog = with(catalog, "vocoder.vocoder.conv_pre.weight", {7, 128, 1024});
        tavrin_test::LogCapture log;
        const LTXAudioVAEConfig c = tavrin::ltxv::probe_ltx_audio_vae_config(catalog);
        EXPECT_EQ(c.latent_channels, 16);
        EXPECT_EQ(c.latent_frequency_bins, 16);
        EXPECT_EQ(c.mel_bins, 64);
        EXPECT_EQ(c.upsample_initial_channel, 1024);
        // The base width is read from the decoder levels, so without any it keeps its default.
        EXPECT_EQ(c.ch, defaults.ch);
        EXPECT_FALSE(c.has_bwe);
        // 16 latent channels: no verbose line.
        EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_VERBOSE, "ltx_audio_vae:")) << log.dump();
    }
}

TEST(LTXAudioVAE, RefusesFilesItCannotBuild) {
    ggml_backend_ptr cpu = cpu_backend();
    // Each catalog is the published one with a single change, so the message must point at that
    // change. Removing level 1 leaves two levels numbered 0 and 2, where two levels have to be 0
    // and 1; 100 statistics over 8 channels would be 12.5 bins.
    const struct {
        const char* what;
        TensorStorageMap catalog;
        const char* message;
    } cases[] = {
        {"no anchors", without(published(), "vocoder.vocoder.conv_post."), "hold no LTX audio autoencoder"},
        {"five transposed convolutions", without(published(), "vocoder.vocoder.ups.5."),
         "the main vocoder has 5 transposed convolutions"},
        {"levels 0 and 2", without(published(), "audio_vae.decoder.up.1."), "not numbered 0 ... 1"},
        {"a hostile level number",
         with(published(), "audio_vae.decoder.up.99999.block.0.conv1.conv.weight", {3, 3, 4, 4}), "level 99999 found"},
        {"statistics of 100 values", with(published(), "audio_vae.per_channel_statistics.std-of-means", {100}),
         "not a multiple of the 8 latent channels"},
        {"statistics of another length", with(published(), "audio_vae.per_channel_statistics.mean-of-means", {64}),
         "audio_vae.per_channel_statistics.mean-of-means is [64]"},
        {"three output channels", with(published(), "audio_vae.decoder.conv_out.conv.weight", {3, 3, 128, 3}),
         "makes 3 audio channels"},
        {"a missing weight", without(published(), "vocoder.vocoder.resblocks.17."),
         "no vocoder.vocoder.resblocks.17.acts1.0.act.alpha"},
        {"an even AMP kernel", with(published(), "vocoder.vocoder.resblocks.0.convs1.0.weight", {4, 768, 768}),
         "AMP kernel of 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_test::LogCapture log;
        // Construction does not throw on these catalogs: the refusal is reported through valid()
        // and error(), and the same text is logged.
        LTXAudioVAERunner runner(cpu.get(), c.catalog, "");
        EXPECT_FALSE(runner.valid());
        EXPECT_NE(runner.error().find(c.message), std::string::npos) << runner.error();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        // The latent has an accepted shape, so the empty result comes from the runner being
        // invalid.
        EXPECT_TRUE(runner.decode(kThreads, Tensor<float>({16, 2, 8, 1})).empty());
    }
}

}  // namespace
