// The LTX video autoencoder against diffusers' AutoencoderKLLTX2Video at reduced widths, read from
// the LTX-2 single file's "vae." names through the program's loader (with and without the decoder's
// timestep conditioning); layouts read from name and shape sets alone; streaming temporal decode
// against the one-piece decode; latent statistics; refusals of hostile files and requests.
// References: tools/fixtures/make_ltx_vae_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/log_capture.h"
#include "model/vae/ltx_vae.h"
#include "tavrin.h"
#include "vae_test_support.h"

namespace {

using tavrin::ltx_vae::BlockSpec;
using test::relative_rms;

constexpr int kThreads = 2;
// The loader's name conversion puts this prefix in place of the file's "vae.", so the runner and
// the layout readers look names up under it.
constexpr const char* kPrefix = "first_stage_model";

const test::VideoVaeFixtures& fixtures() {
    // Built on first use and shared by the tests; manifests, references and input streams all come
    // from this one object.
    static const test::VideoVaeFixtures f("model/ltx_vae_models.json.gz", "model/ltx_vae.safetensors",
                                          "ltx/plain/original");
    return f;
}

const nlohmann::json& plain() {
    return fixtures().manifests().at("ltx/plain/original");
}

const nlohmann::json& cond() {
    return fixtures().manifests().at("ltx/cond/original");
}

// Finds a tensor's manifest entry by linear search. The result refers into `m`, so `m` must
// outlive it, as the manifests from plain() and cond() do.
const nlohmann::json& entry(const nlohmann::json& m, const std::string& name) {
    for (const auto& e : m.at("tensors")) {
        if (e.at("name") == name) {
            return e;
        }
    }
    // A misspelt name stops the test here, as there is no entry to return a reference to.
    throw std::runtime_error("no tensor " + name);
}

// The manifest without the tensors whose names start with `prefix`.
nlohmann::json without(const nlohmann::json& m, const std::string& prefix) {
    nlohmann::json out = m;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& e : m.at("tensors")) {
        // rfind with position 0 can match only at the start of the name, so this is a prefix test
        // and a match further in does not count.
        if (e.at("name").get<std::string>().rfind(prefix, 0) != 0) {
            kept.push_back(e);
        }
    }
    out["tensors"] = kept;
    return out;
}

// Returns a copy in which one tensor has another shape, outermost dimension first as in the
// manifest. A name that is not found leaves the copy equal to the input.
nlohmann::json with_shape(const nlohmann::json& m, const std::string& name, std::vector<int64_t> shape) {
    nlohmann::json out = m;
    for (auto& e : out.at("tensors")) {
        if (e.at("name") == name) {
            e["shape"] = shape;
        }
    }
    return out;
}

// One LTX-2 file on disk, read by the loader with the names converted for version 33, and the
// runner over it.
struct Loaded {
    // Writes the manifest to disk, reads it through the loader, builds the runner and loads the
    // weights. Each result is kept in a flag instead of being asserted, because the tests on
    // hostile files need the later stages to fail.
    explicit Loaded(const nlohmann::json& manifest, const std::string& file = "ltx-2-vae.safetensors",
                    const std::string& file_prefix = "")
        : dir("ltx_vae") {
        path = dir.file(file);
        // `file` may contain a folder, as "vae/diffusion_pytorch_model.safetensors" does, and that
        // folder must exist before the file is written.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test::write_manifest_file(test::four_dims(manifest), path);
        parsed = loader.init_from_file_and_convert_name(path, file_prefix, VERSION_LTXAV);
        vae = std::make_unique<tavrin::ltx_vae::LTXVideoVAE>(env.cpu.get(), loader.catalog(), kPrefix, false,
                                                             VERSION_LTXAV, env.manager);
        // A runner that refused the layout gets no weights and `loaded` stays false, so that flag
        // alone implies init_ok.
        if (vae->init_ok) {
            std::map<std::string, ggml_tensor*> params;
            vae->get_param_tensors(params);
            std::vector<ggml_tensor*> all;
            for (const auto& [name, t] : params) {
                all.push_back(t);
            }
            // Registration with the manager comes first, and the weights are read only if it
            // succeeded.
            loaded = env.manager->add_params(all, env.cpu.get()) && loader.load_tensors(params);
        }
    }

    // The environment owns the backend and the manager the runner uses. Declared first, it is
    // destroyed last, while `vae` at the end is destroyed first.
    test::VaeTestEnv env;
    tavrin_test::TempDir dir;
    std::string path;
    ModelLoader loader;
    bool parsed = false;
    bool loaded = false;
    std::unique_ptr<tavrin::ltx_vae::LTXVideoVAE> vae;
};

// Both models are built on the first call, whichever form is asked for, and live until the program
// ends. Any name but "plain" selects the conditioned one. Tests share these runners, so a test
// that changes one must put it back.
Loaded& shared(const std::string& form) {
    static Loaded p(plain());
    static Loaded c(cond());
    return form == "plain" ? p : c;
}

// The first `frames` frames of the 9-frame, 64 x 64 fixture clip.
tavrin::Tensor<float> clip(int64_t frames) {
    return fixtures().clip("ltx:video", {3, 9, 64, 64}, frames);
}

// Cuts the first `frames` of a fixed 3-frame latent along dimension 2, which is time. A shorter
// latent is thus the beginning of a longer one, and the decodes can be compared on their common
// frames.
tavrin::Tensor<float> latent(int64_t frames) {
    return fixtures().stream("ltx:latent", {128, 3, 2, 2}, 1.0f, 0.0f).slice(2, 0, frames);
}

// ---- parity ---------------------------------------------------------------------------------------

// Every stored name is a weight of the network and the other way round; the encodes of 1 and 9
// frames are diffusers' normalised means, decodes of 1, 2 and 3 latent frames its decodes, and an
// encode followed by a decode its encode followed by a decode.
TEST(LTXVideoVAE, MatchesDiffusersFromTheSingleFileLayout) {
    Loaded& m = shared("plain");
    ASSERT_TRUE(m.parsed && m.vae->init_ok && m.loaded);
    EXPECT_FALSE(m.vae->decode_only);
    EXPECT_EQ(m.vae->ltx_version, 2);
    EXPECT_FALSE(m.vae->timestep_conditioning);
    std::map<std::string, ggml_tensor*> params;
    m.vae->get_param_tensors(params);
    // Equal counts together with the lookup of each catalog name below make the match one to one:
    // no stored tensor is left over and no weight is without data.
    EXPECT_EQ(params.size(), m.loader.catalog().size());
    for (const auto& [name, record] : m.loader.catalog()) {
        EXPECT_EQ(params.count(name), 1u) << name;
    }
    const tavrin::Tensor<float> encoded = fixtures().ref("ltx:encoded");
    for (int64_t frames : {1, 9}) {
        SCOPED_TRACE("encode " + std::to_string(frames));
        const tavrin::Tensor<float> z = m.vae->_compute(kThreads, clip(frames), false);
        // The first frame has a latent of its own and each further 8 frames add one: 1 frame gives
        // 1, and 9 frames give 8 / 8 + 1 = 2.
        const int64_t latents = (frames - 1) / 8 + 1;
        // Space shrinks by 32, so 64 pixels become 2; the channels stand in the fourth dimension.
        ASSERT_EQ(z.shape(), (tavrin::Shape{2, 2, latents, 128, 1}));
        // The one-frame encode is compared with the start of the nine-frame reference, so the
        // first latent must not depend on later frames.
        EXPECT_LT(relative_rms(z, encoded.slice(2, 0, latents)), 2e-3);
    }
    const tavrin::Tensor<float> decoded = fixtures().ref("ltx:decoded");
    for (int64_t latents : {1, 2, 3}) {
        SCOPED_TRACE("decode " + std::to_string(latents));
        const tavrin::Tensor<float> out = m.vae->_compute(kThreads, latent(latents), true);
        // The inverse of the encoder's count: 1, 2 and 3 latents give 1, 9 and 17 frames.
        const int64_t frames = 8 * (latents - 1) + 1;
        ASSERT_EQ(out.shape(), (tavrin::Shape{64, 64, frames, 3, 1}));
        // A single 17-frame reference serves all three lengths, so later latents must not alter
        // the frames already produced by earlier ones.
        EXPECT_LT(relative_rms(out, decoded.slice(2, 0, frames)), 2e-3);
    }
    // The encoder's output goes into the decoder unchanged, which requires both to use the same
    // normalisation. The limit is looser than for one direction because the decode also carries
    // the encode's error.
    const tavrin::Tensor<float> z = m.vae->_compute(kThreads, clip(9), false);
    EXPECT_LT(relative_rms(m.vae->_compute(kThreads, z, true), fixtures().ref("ltx:roundtrip")), 3e-3);
}

// The decoder conditioned on the timestep 0.05 (every residual block and the output stage
// modulated) against diffusers with temb 0.05.
TEST(LTXVideoVAE, ConditionedDecoderMatchesDiffusers) {
    Loaded& m = shared("cond");
    ASSERT_TRUE(m.parsed && m.vae->init_ok && m.loaded);
    EXPECT_TRUE(m.vae->timestep_conditioning);
    const tavrin::Tensor<float> decoded = fixtures().ref("ltx:decoded_cond");
    // One latent gives 1 frame and three give 17, both compared with the start of the same
    // conditioned reference.
    for (int64_t latents : {1, 3}) {
        SCOPED_TRACE("decode " + std::to_string(latents));
        const tavrin::Tensor<float> out = m.vae->_compute(kThreads, latent(latents), true);
        const int64_t frames = 8 * (latents - 1) + 1;
        EXPECT_LT(relative_rms(out, decoded.slice(2, 0, frames)), 2e-3);
    }
}

// ---- streaming ------------------------------------------------------------------------------------

// Tiles of 1, 2 and 3 latent frames (overlap 1, lowered where it leaves no progress) and a tile
// covering all frames give the one-piece decode; a failed tile gives an empty result, leaves the
// runner cache empty, and the next decode is right.
TEST(LTXVideoVAE, StreamingDecodeEqualsOnePiece) {
    for (const char* form : {"plain", "cond"}) {
        SCOPED_TRACE(form);
        Loaded& m = shared(form);
        ASSERT_TRUE(m.loaded);
        const tavrin::Tensor<float> z = latent(3);
        // The reference is the runner's own decode, so the limit can be 1e-5, far below the 2e-3
        // allowed against diffusers, and a small seam between tiles would show.
        const tavrin::Tensor<float> whole = m.vae->_compute(kThreads, z, true);
        // For three latent frames, size 2 with overlap 0 gives [0, 2) and [2, 3), and with overlap
        // 1 gives [0, 2) and [1, 3). Size 1 with overlap 1 would not advance, so the overlap is
        // lowered there; size 4 covers everything in one tile.
        for (int tile : {1, 2, 3, 4}) {
            for (int overlap : {0, 1}) {
                SCOPED_TRACE(std::to_string(tile) + "/" + std::to_string(overlap));
                const tavrin::Tensor<float> out =
                    m.vae->decode_temporal_tiled_streaming(kThreads, z, 5, {tile, overlap});
                ASSERT_EQ(out.shape(), whole.shape());
                EXPECT_LT(relative_rms(out, whole), 1e-5);
            }
        }
    }
    Loaded& m = shared("plain");
    // A hook that returns false fails its tile. Index 1 is the second of three one-frame tiles, so
    // the first has already decoded and left state behind when the failure comes.
    m.vae->tile_hook = [](int index) { return index != 1; };
    // The frames of the first tile are not returned as a partial result.
    EXPECT_TRUE(m.vae->decode_temporal_tiled_streaming(kThreads, latent(3), 5, {1, 0}).empty());
    // The runner is shared with other tests, so a hook left in place would fail their streaming
    // decodes too.
    m.vae->tile_hook = nullptr;
    // Compared with the diffusers reference and not with an earlier decode, which shows that no
    // state of the aborted run leaked into this one.
    const tavrin::Tensor<float> again = m.vae->decode_temporal_tiled_streaming(kThreads, latent(3), 5, {2, 1});
    EXPECT_LT(relative_rms(again, fixtures().ref("ltx:decoded")), 2e-3);
}

// The plain manifest with `blocks` residual blocks in the decoder's last stack (copies of its
// first, under their own names and so with their own values).
nlohmann::json deep_decoder(int blocks) {
    nlohmann::json m = plain();
    const std::string first = "vae.decoder.up_blocks.6.res_blocks.0.";
    // The copies are gathered in a separate array because appending to the manifest's own array
    // while iterating over it could invalidate the iteration.
    nlohmann::json added = nlohmann::json::array();
    for (const auto& e : m.at("tensors")) {
        const std::string name = e.at("name").get<std::string>();
        if (name.rfind(first, 0) != 0) {
            continue;
        }
        // Block 0 is already in the manifest, so the copies are numbered from 1; 122 blocks mean
        // 121 copies of each of its tensors.
        for (int k = 1; k < blocks; ++k) {
            nlohmann::json copy = e;
            // Only the block number changes; the part of the name after the prefix is kept, so
            // each copy is the same weight of another block.
            copy["name"] = "vae.decoder.up_blocks.6.res_blocks." + std::to_string(k) + "." + name.substr(first.size());
            added.push_back(copy);
        }
    }
    for (const auto& e : added) {
        m.at("tensors").push_back(e);
    }
    return m;
}

// A decoder of 255 convolutions (122 residual blocks in its last stack): a streaming decode carries
// the state of every one of them (a fixed table of 128 states left the later ones without theirs,
// and their frames wrong) and equals the one-piece decode. One more block passes the bound of 256
// convolutions: refused, naming the first weight past it.
TEST(LTXVideoVAE, DeepDecoderStreamsEveryConvolution) {
    // A residual block has two convolutions, so these 122 blocks account for 244 of the 255 and
    // the rest of the decoder for 11. Another block would make 257, past the bound of 256.
    Loaded m(deep_decoder(122));
    ASSERT_TRUE(m.vae->init_ok && m.loaded);
    std::string error;
    EXPECT_EQ(tavrin::ltx_vae::decoder_convolutions(
                  tavrin::ltx_vae::read_decoder_layout(m.loader.catalog(), kPrefix, false, &error)),
              255);
    EXPECT_EQ(error, "");
    // Two latent frames in tiles of one: the second tile is right only if every convolution hands
    // over its state from the first, including those at the very end of the deep stack.
    const tavrin::Tensor<float> z = latent(2);
    const tavrin::Tensor<float> whole = m.vae->_compute(kThreads, z, true);
    // Checked before the comparison, because two failed decodes would both be empty and have equal
    // shapes.
    ASSERT_FALSE(whole.empty());
    const tavrin::Tensor<float> tiled = m.vae->decode_temporal_tiled_streaming(kThreads, z, 5, {1, 0});
    ASSERT_EQ(tiled.shape(), whole.shape());
    EXPECT_LT(relative_rms(tiled, whole), 1e-5);

    // The capture starts after the accepted model has run, so the message must come from the
    // refused one.
    tavrin_test::LogCapture log;
    Loaded refused(deep_decoder(123));
    EXPECT_FALSE(refused.vae->init_ok);
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_ERROR, "the decoder has more than 256 convolutions ('" + std::string(kPrefix) +
                                               ".decoder.up_blocks.6.res_blocks.122.conv1.conv.bias' is past them)"))
        << log.dump();
}

// Nine latent frames in tiles of 4 with overlap 1 ([0, 4), [3, 7), [6, 9)) give 65 frames, as the
// one-piece decode. (Latents of 2 x 2: at 1 x 1 some convolutions are too small for the F32 CPU
// kernel and take ggml's half-precision path in one decode but not in the other.)
TEST(LTXVideoVAE, StreamingFrameCount) {
    Loaded& m = shared("plain");
    ASSERT_TRUE(m.loaded);
    // The fixture latent has three frames only, so this one is filled with a sine of the index. No
    // diffusers reference is needed, as both sides of the comparison come from the runner.
    tavrin::Tensor<float> z({2, 2, 9, 128, 1});
    for (size_t i = 0; i < z.values().size(); ++i) {
        z.values()[i] = std::sin(0.37f * static_cast<float>(i));
    }
    const tavrin::Tensor<float> whole = m.vae->_compute(kThreads, z, true);
    // Nine latents give 8 x 8 + 1 = 65 frames. The shape is asserted on its own, so a wrong count
    // in both decodes cannot pass as agreement.
    ASSERT_EQ(whole.shape(), (tavrin::Shape{64, 64, 65, 3, 1}));
    const tavrin::Tensor<float> tiled = m.vae->decode_temporal_tiled_streaming(kThreads, z, 5, {4, 1});
    ASSERT_EQ(tiled.shape(), whole.shape());
    EXPECT_LT(relative_rms(tiled, whole), 1e-5);
}

// ---- statistics -----------------------------------------------------------------------------------

// Un-normalising is x std + mean with the stored statistics (computed here from the manifest);
// normalising undoes it, for 4- and 5-dimensional latents; the encode graph's statistics are the
// same (an un-normalised encode is diffusers' raw mean).
TEST(LTXVideoVAE, LatentStatistics) {
    Loaded& m = shared("plain");
    ASSERT_TRUE(m.loaded);
    // These are computed from the manifest and the seed, not read from the runner, so the check
    // does not depend on how the runner found its statistics.
    const std::vector<float> sd =
        test::manifest_values(entry(plain(), "vae.per_channel_statistics.std-of-means"), fixtures().seed());
    const std::vector<float> mean =
        test::manifest_values(entry(plain(), "vae.per_channel_statistics.mean-of-means"), fixtures().seed());
    const tavrin::Tensor<float> encoded = fixtures().ref("ltx:encoded");
    // With false as the last argument the statistics are applied (x std + mean), and with true
    // they are removed.
    const tavrin::Tensor<float> raw = m.vae->apply_latent_statistics(kThreads, encoded, false);
    ASSERT_EQ(raw.shape(), encoded.shape());
    // Each channel holds width 2 x height 2 x 2 latent frames = 8 consecutive values, so value i
    // of channel c is at 8c + i.
    const int64_t plane = 2 * 2 * 2;
    double worst = 0;
    for (int64_t c = 0; c < 128; ++c) {
        for (int64_t i = 0; i < plane; ++i) {
            const size_t k = static_cast<size_t>(c * plane + i);
            worst = std::max(worst,
                             static_cast<double>(std::fabs(raw.values()[k] - (encoded.values()[k] * sd[c] + mean[c]))));
        }
    }
    EXPECT_LT(worst, 1e-5);
    EXPECT_LT(test::max_abs_diff(m.vae->apply_latent_statistics(kThreads, raw, true), encoded), 1e-5);
    tavrin::Tensor<float> four = encoded;
    // Dropping the last extent of 1 gives the 4-dimensional form. The next check normalises first
    // and then un-normalises, the reverse of the order above.
    four.squeeze(4);
    EXPECT_LT(test::max_abs_diff(
                  m.vae->apply_latent_statistics(kThreads, m.vae->apply_latent_statistics(kThreads, four, true), false),
                  four),
              1e-5);
    // An encoder output with 256 channels is reduced to its 128 latent channels, while one that
    // already has 128 keeps its shape. Only shapes are checked, so the moments need no values.
    tavrin::Tensor<float> moments({2, 2, 2, 256, 1});
    EXPECT_EQ(m.vae->encoder_output_to_latents(moments, nullptr).shape(), (tavrin::Shape{2, 2, 2, 128, 1}));
    EXPECT_EQ(m.vae->encoder_output_to_latents(encoded, nullptr).shape(), encoded.shape());
}

// ---- layouts from names and shapes ----------------------------------------------------------------

TensorStorageMap storage(const std::vector<std::pair<std::string, int64_t>>& biases) {
    TensorStorageMap map;
    for (const auto& [name, n] : biases) {
        TensorStorage ts;
        ts.name = name;
        ts.ne[0] = n;
        ts.n_dims = 1;
        map[name] = ts;
    }
    return map;
}

// Names the bias of the first convolution in residual block j of stack i, under the prefix "p"
// that the layout tests pass to the readers.
std::string res(const std::string& part, int i, int j = 0) {
    return std::string("p.") + part + "." + std::to_string(i) + ".res_blocks." + std::to_string(j) + ".conv1.conv.bias";
}

// Names the bias of a sampling block. It sits directly under the block number, without
// "res_blocks", which is how the two kinds of block differ in these catalogs.
std::string conv(const std::string& part, int i) {
    return std::string("p.") + part + "." + std::to_string(i) + ".conv.conv.bias";
}

TEST(LTXVideoVAE, EncoderLayoutFromTheWeights) {
    const std::string d = "encoder.down_blocks";
    // `error` must equal the reported error exactly, so an empty string demands success. `warning`
    // is a fragment, and a null one leaves the log unchecked.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int64_t>> biases;
        int version;
        std::vector<BlockSpec> layout;
        const char* error;
        const char* warning;
    };
    // A down-sampler's factor is the width of the next residual stack over its own bias length,
    // and its multiplier the next width over the current one. In the first case, current 16, bias
    // 8 and next 32 give factor 4 (space) and multiplier 2; 64 / 32 = 2 means time, and 128 / 16 =
    // 8 means both. In the row of two, the next stack has 64 channels: the first gets 64 / 16 = 4
    // with multiplier 4, the second 64 / 8 = 8 with multiplier 1.
    const std::vector<Case> cases = {
        {"factors 4, 2, 8, 8",
         {{"p.encoder.conv_in.conv.bias", 16},
          {res(d, 0), 16},
          {res(d, 0, 1), 16},
          {conv(d, 1), 8},
          {res(d, 2), 32},
          {conv(d, 3), 32},
          {res(d, 4), 64},
          {conv(d, 5), 16},
          {res(d, 6), 128},
          {conv(d, 7), 16},
          {res(d, 8), 128}},
         2,
         {{"res_x", 2, 1},
          {"compress_space_res", 0, 2},
          {"res_x", 1, 1},
          {"compress_time_res", 0, 2},
          {"res_x", 1, 1},
          {"compress_all_res", 0, 2},
          {"res_x", 1, 1},
          {"compress_all_res", 0, 1},
          {"res_x", 1, 1}},
         "",
         nullptr},
        {"two down-samplers in a row",
         {{"p.encoder.conv_in.conv.bias", 16}, {conv(d, 0), 16}, {conv(d, 1), 8}, {res(d, 2), 64}},
         2,
         {{"compress_space_res", 0, 4}, {"compress_all_res", 0, 1}, {"res_x", 1, 1}},
         "",
         nullptr},
        {"no stack after a down-sampler",
         {{"p.encoder.conv_in.conv.bias", 16}, {res(d, 0), 16}, {conv(d, 1), 4}},
         2,
         {{"res_x", 1, 1}, {"compress_all_res", 0, 1}},
         "",
         "unexpected LTX VAE encoder downsample factor at 'p.encoder.down_blocks.1': conv_out=4 current=16 next=0, "
         "falling back to compress_all_res x1"},
        {"factor 3",
         {{"p.encoder.conv_in.conv.bias", 6}, {conv(d, 0), 6}, {res(d, 1), 18}},
         2,
         {{"compress_all_res", 0, 3}, {"res_x", 1, 1}},
         "out_channels % factor == 0",
         "falling back to compress_all_res x3"},
        {"default layout", {{"p.encoder.conv_in.conv.bias", 128}}, 2, {}, "", nullptr},
        {"no blocks, version 1",
         {{"p.encoder.conv_in.conv.bias", 128}},
         1,
         {},
         "LTX VAE encoder is only implemented for version >= 2",
         nullptr},
        {"no conv_in", {{res(d, 0), 16}}, 2, {{"res_x", 1, 1}}, "channels > 0", nullptr},
        {"averaging that does not fit",
         {{"p.encoder.conv_in.conv.bias", 4}, {conv(d, 0), 3}, {res(d, 1), 12}},
         2,
         {{"compress_space_res", 0, 3}, {"res_x", 1, 1}},
         "in_channels * factor % out_channels == 0",
         nullptr},
    };
    // Three of the errors come from arithmetic. Factor 3 falls back to 8, and 18 channels do not
    // divide by 8. For the averaging case, 4 channels x factor 4 = 16 is not a multiple of 12. A
    // missing conv_in leaves the starting width at 0. In each the layout read so far is still
    // returned beside the error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_test::LogCapture log;
        std::string error;
        const std::vector<BlockSpec> layout =
            tavrin::ltx_vae::read_encoder_layout(storage(c.biases), "p", c.version, &error);
        // With no blocks named, version 2 falls back to a built-in layout of nine blocks; two of
        // them are checked here instead of listing it in the table.
        if (std::string(c.what) == "default layout") {
            ASSERT_EQ(layout.size(), 9u);
            EXPECT_EQ(layout[1], (BlockSpec{"compress_space_res", 0, 2}));
            EXPECT_EQ(layout[8], (BlockSpec{"res_x", 2, 1}));
        } else {
            EXPECT_EQ(layout, c.layout);
        }
        EXPECT_EQ(error, c.error);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.warning)) << log.dump();
        }
    }
}

TEST(LTXVideoVAE, DecoderLayoutFromTheWeights) {
    const std::string u = "decoder.up_blocks";
    // A sampler's bias over the next stack's width gives its factor: 4096 / 512, 2048 / 256 and
    // 1024 / 128 are all 8, space and time together. The width halves each time, hence the
    // multiplier 2.
    const std::vector<std::pair<std::string, int64_t>> released = {{"p.decoder.conv_in.conv.bias", 1024},
                                                                   {res(u, 0), 1024},
                                                                   {conv(u, 1), 4096},
                                                                   {res(u, 2), 512},
                                                                   {conv(u, 3), 2048},
                                                                   {res(u, 4), 256},
                                                                   {conv(u, 5), 1024},
                                                                   {res(u, 6), 128}};
    std::string error;
    EXPECT_EQ(tavrin::ltx_vae::read_decoder_layout(storage(released), "p", true, &error),
              (std::vector<BlockSpec>{{"res_x", 1, 1},
                                      {"compress_all", 0, 2},
                                      {"res_x", 1, 1},
                                      {"compress_all", 0, 2},
                                      {"res_x", 1, 1},
                                      {"compress_all", 0, 2},
                                      {"res_x", 1, 1}}));
    EXPECT_EQ(error, "");
    {
        SCOPED_TRACE("a conditioned decoder ending at 64 channels");
        // Entry 6 is the last up-sampler. Its bias is lowered along with the final width so that
        // 512 / 64 is still 8; the final width is then the one thing the conditioned reader can
        // object to.
        auto narrow = released;
        narrow.back().second = 64;
        narrow[6].second = 512;
        tavrin::ltx_vae::read_decoder_layout(storage(narrow), "p", true, &error);
        EXPECT_NE(error.find("must end at 128 channels"), std::string::npos) << error;
        // Without conditioning the same widths are accepted. The string still holds the previous
        // message, so the check after this call also shows that a successful read clears it.
        tavrin::ltx_vae::read_decoder_layout(storage(narrow), "p", false, &error);
        EXPECT_EQ(error, "");
    }
    {
        SCOPED_TRACE("no stack after an up-sampler; a space-only one; factor 3");
        tavrin_test::LogCapture log;
        // The first sampler has 128 / 32 = 4, space only, with multiplier 64 / 32 = 2. The second
        // has no stack after it, so half the current width, 16, is assumed; 48 / 16 = 3 matches no
        // sampler, which brings the warning and the fallback.
        EXPECT_EQ(
            tavrin::ltx_vae::read_decoder_layout(
                storage({{"p.decoder.conv_in.conv.bias", 64}, {conv(u, 0), 128}, {res(u, 1), 32}, {conv(u, 2), 48}}),
                "p", false, &error),
            (std::vector<BlockSpec>{{"compress_space", 0, 2}, {"res_x", 1, 1}, {"compress_all", 0, 2}}));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN,
                                     "unexpected LTX VAE upsample factor at 'p.decoder.up_blocks.2': conv_out=48 "
                                     "current=32 next=16, falling back to compress_all x2"))
            << log.dump();
    }
    // An empty catalog gives an empty layout without an error; unlike the encoder of version 2, no
    // default is put in its place.
    EXPECT_TRUE(tavrin::ltx_vae::read_decoder_layout(storage({}), "p", false, &error).empty());
    EXPECT_EQ(error, "");
}

// ---- hostile files and requests -------------------------------------------------------------------

TEST(LTXVideoVAE, HostileFiles) {
    {
        SCOPED_TRACE("no conv_in bias (a length of 0): decodes only");
        tavrin_test::LogCapture log;
        // A damaged encoder does not sink the file: the problem is logged as a warning, the runner
        // becomes decode-only and its weights still load.
        Loaded m(without(plain(), "vae.encoder.conv_in.conv.bias"));
        ASSERT_TRUE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(m.vae->decode_only);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "channels > 0")) << log.dump();
        // Encoding is then refused with an error and an empty result, while the decode below must
        // still match the reference.
        EXPECT_TRUE(m.vae->_compute(kThreads, clip(1), false).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "LTX video VAE encode requires encoder weights"));
        EXPECT_LT(
            relative_rms(m.vae->_compute(kThreads, latent(1), true), fixtures().ref("ltx:decoded").slice(2, 0, 1)),
            2e-3);
    }
    {
        SCOPED_TRACE("an encoder cut short: decodes only");
        tavrin_test::LogCapture log;
        // Here the layout can be read but the output convolution's weights are missing. That leads
        // to the same decode-only state, and the warning names the tensor.
        Loaded m(without(plain(), "vae.encoder.conv_out."));
        ASSERT_TRUE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(m.vae->decode_only);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "encoder.conv_out.conv.")) << log.dump();
    }
    {
        SCOPED_TRACE("a conditioned decoder that does not end at 128 channels");
        tavrin_test::LogCapture log;
        nlohmann::json m = plain();
        // This one tensor is enough to mark the decoder as conditioned, although the plain model's
        // last stack does not have the 128 channels that conditioning needs. In the decoder this
        // is an error, not a warning.
        m.at("tensors").push_back(entry(cond(), "vae.decoder.timestep_scale_multiplier"));
        Loaded l(m);
        EXPECT_FALSE(l.vae->init_ok);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "must end at 128 channels")) << log.dump();
    }
    {
        SCOPED_TRACE("statistics of 130 values");
        tavrin_test::LogCapture log;
        // The latent has 128 channels, and the statistics must have one value for each.
        Loaded m(with_shape(plain(), "vae.per_channel_statistics.std-of-means", {130}));
        // The refusal may come when the runner is built or when the weights are read, so the two
        // flags are tested together.
        EXPECT_FALSE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "per_channel_statistics.std-of-means' holds 130 values"))
            << log.dump();
    }
    {
        SCOPED_TRACE("a weight of another shape");
        tavrin_test::LogCapture log;
        Loaded m(with_shape(plain(), "vae.decoder.up_blocks.1.conv.conv.weight", {512, 256, 3, 3, 3}));
        EXPECT_FALSE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "decoder.up_blocks.1.conv.conv.weight")) << log.dump();
    }
    {
        SCOPED_TRACE("diffusers folder");
        tavrin_test::LogCapture log;
        // The third argument puts "vae." before the names of a file that carries none. The layout
        // is recognised as diffusers' and refused by that name, not with a list of missing
        // weights.
        Loaded m(fixtures().manifests().at("ltx/plain/diffusers"), "vae/diffusion_pytorch_model.safetensors", "vae.");
        EXPECT_FALSE(m.vae->init_ok);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "diffusers' AutoencoderKLLTX2Video layout")) << log.dump();
    }
}

TEST(LTXVideoVAE, RefusesRequestsOutsideTheNetworksLimits) {
    Loaded& m = shared("plain");
    ASSERT_TRUE(m.loaded);
    struct Case {
        const char* what;
        tavrin::Shape shape;
        bool decode;
        const char* message;
    };
    // The shapes are in the tensor's own order, width first. The image case has three dimensions,
    // one fewer than the smallest accepted input, and 48 is a multiple of 16 but not of 32.
    const std::vector<Case> cases = {
        {"batch of two (decode)", {2, 2, 1, 128, 2}, true, "a batch of 2"},
        {"batch of two (encode)", {64, 64, 1, 3, 2}, false, "a batch of 2"},
        {"3-D latent", {2, 2, 128}, true, "a video latent [w, h, T, 128]"},
        {"3-D image", {64, 64, 3}, false, "LTX video VAE encoder expects 4D image or 5D video input, got dim=3"},
        {"130 channels", {2, 2, 1, 130, 1}, true, "has 130 channels"},
        {"size not a multiple of 32", {48, 64, 1, 3, 1}, false, "multiples of 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_test::LogCapture log;
        tavrin::Tensor<float> x(c.shape);
        EXPECT_TRUE(m.vae->_compute(kThreads, x, c.decode).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        // The streaming entry must refuse the same latents. It takes the number of dimensions as
        // an argument, so the rank of the case is passed instead of a fixed 5.
        if (c.decode) {
            EXPECT_TRUE(m.vae->decode_temporal_tiled_streaming(kThreads, x, c.shape.size(), {2, 1}).empty());
        }
    }
    // 12 frames are cut to 9 (two latent frames), 8 to 1; an image is a one-frame video.
    tavrin::Tensor<float> x({64, 64, 12, 3, 1});
    x.fill_(0.1f);
    // Only 8k + 1 frames can be encoded: 12 frames are cut to 8 x 1 + 1 = 9 and 8 frames to 1.
    EXPECT_EQ(m.vae->_compute(kThreads, x, false).shape(), (tavrin::Shape{2, 2, 2, 128, 1}));
    EXPECT_EQ(m.vae->_compute(kThreads, x.slice(2, 0, 8), false).shape(), (tavrin::Shape{2, 2, 1, 128, 1}));
    tavrin::Tensor<float> image = clip(1);
    // Removing the time dimension leaves [64, 64, 3, 1], the 4-D image form, which must encode to
    // the first latent frame of the clip.
    image.squeeze(2);
    EXPECT_LT(relative_rms(m.vae->_compute(kThreads, image, false), fixtures().ref("ltx:encoded").slice(2, 0, 1)),
              2e-3);
}

}  // namespace

namespace {

// ---- blocks ---------------------------------------------------------------------------------------

std::vector<float> ramp(int64_t n, float scale = 1.0f) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        v[static_cast<size_t>(i)] = scale * static_cast<float>(i);
    }
    return v;
}

// At t = 0 the embedding is 128 ones then 128 zeros (cosine half first); the two F32 linears with
// SiLU between against the closed form.
TEST(LTXVideoVAEBlocks, TimestepEmbedderAtZero) {
    constexpr int64_t D = 8;
    tavrin::ltxv::TimestepEmbedder block(D);
    test::GraphHarness h;
    test::LoadedBlock params(block, {}, "t", h.backend());
    ASSERT_TRUE(params.ok);
    // Fixed values that vary with the index and with the length of the name, so weights and biases
    // differ and the closed form below can look them up again.
    auto value = [](const std::string& name, int64_t i) {
        return std::sin(0.37f * static_cast<float>(i) + static_cast<float>(name.size())) * 0.1f;
    };
    std::map<std::string, std::vector<float>> w;
    for (auto& [name, t] : params.tensors) {
        // The closed form assumes full precision, so a change of the block's weight type should be
        // reported here and not as a numeric mismatch.
        EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = value(name, static_cast<int64_t>(i));
        }
        test::set_tensor_values(t, v);
        w[name] = v;
    }
    GGMLRunnerContext rc = test::block_context(h);
    const std::vector<float> out = h.compute(block.forward(&rc, h.input({0.0f}, 1)));
    std::vector<float> hidden(D);
    for (int64_t o = 0; o < D; ++o) {
        double acc = w["t.linear_1.bias"][o];
        // The sum stops at 128 although a row has 256 inputs: the second half of the embedding is
        // the sine, which is 0 at t = 0. The row stride therefore stays 256.
        for (int64_t i = 0; i < 128; ++i) {
            acc += w["t.linear_1.weight"][static_cast<size_t>(o * 256 + i)];  // cos(0) = 1, sin(0) = 0
        }
        // SiLU is x times the logistic function of x, which equals x / (1 + exp(-x)).
        hidden[o] = static_cast<float>(acc / (1.0 + std::exp(-acc)));
    }
    ASSERT_EQ(out.size(), static_cast<size_t>(D));
    for (int64_t o = 0; o < D; ++o) {
        double acc = w["t.linear_2.bias"][o];
        for (int64_t i = 0; i < D; ++i) {
            acc += w["t.linear_2.weight"][static_cast<size_t>(o * D + i)] * hidden[i];
        }
        EXPECT_NEAR(out[o], acc, 1e-5) << o;
    }
}

// Depth to space sends input channel c s_t s_s^2 + a_t s_s^2 + a_h s_s + a_w of (w, h, t) to
// (w s_s + a_w, h s_s + a_h, t s_t + a_t) of channel c; video patching and unpatching are inverse,
// output channels 0 to 15 of a 3-channel patch of 4 coming from input channel 0.
TEST(LTXVideoVAEBlocks, DepthToSpaceAndPatching) {
    // The three pairs cover enlarging time and space, space alone and time alone, with f = 8, 4
    // and 2 input channels per output channel.
    for (auto [s_t, s_s] : {std::pair<int64_t, int64_t>{2, 2}, {1, 2}, {2, 1}}) {
        SCOPED_TRACE(std::to_string(s_t) + "x" + std::to_string(s_s));
        const int64_t w = 3, hh = 2, C = 2, t = 2, f = s_t * s_s * s_s;
        test::GraphHarness h;
        // The input is a ramp, so the value at each output position is the index of the input
        // element that was moved there.
        const std::vector<float> out = h.compute(
            tavrin::ltx_vae::depth_to_space(h.ctx(), h.input(ramp(w * hh * C * f * t), w, hh, C * f, t), s_t, s_s));
        const int64_t W = w * s_s, H = hh * s_s, T = t * s_t;
        ASSERT_EQ(out.size(), static_cast<size_t>(W * H * C * T));
        for (int64_t k = 0; k < C * f; ++k) {
            // Splits k from the slowest part to the fastest. For factors 2 and 2, k = 13 gives c =
            // 13 / 8 = 1, a_t = 5 / 4 = 1, a_h = 1 / 2 = 0 and a_w = 1, and indeed 8 + 4 + 0 + 1 =
            // 13.
            const int64_t c = k / f, a_t = k % f / (s_s * s_s), a_h = k % (s_s * s_s) / s_s, a_w = k % s_s;
            for (int64_t tt = 0; tt < t; ++tt) {
                for (int64_t y = 0; y < hh; ++y) {
                    for (int64_t x = 0; x < w; ++x) {
                        // Both indices run width, height, channel, time from fastest to slowest,
                        // on the input's sizes here and the enlarged ones in the next line.
                        const int64_t src = x + w * (y + hh * (k + C * f * tt));
                        const int64_t dst = (x * s_s + a_w) + W * ((y * s_s + a_h) + H * (c + C * (tt * s_t + a_t)));
                        EXPECT_EQ(out[static_cast<size_t>(dst)], static_cast<float>(src));
                    }
                }
            }
        }
    }
    test::GraphHarness h;
    ggml_tensor* x = h.input(ramp(8 * 8 * 2 * 3), 8, 8, 2, 3);  // [W, H, T, C]
    ggml_tensor* p = tavrin::ltx_vae::video_patchify(h.ctx(), x, 4);
    // A 4 x 4 patch turns the 3 channels into 3 x 16 = 48 and the 8 x 8 plane into 2 x 2.
    EXPECT_EQ(p->ne[3], 48);
    const std::vector<float> patched = h.compute(p);
    // The first 16 output channels hold 2 x 2 x 2 x 16 = 128 values, and input channel 0 of the
    // ramp holds exactly the values 0 to 127. Anything from 128 up would have come from another
    // channel.
    for (size_t i = 0; i < 2 * 2 * 2 * 16; ++i) {
        EXPECT_LT(patched[i], 8 * 8 * 2) << i;  // channels 0 to 15: input channel 0
    }
    test::GraphHarness h2;
    ggml_tensor* x2 = h2.input(ramp(8 * 8 * 2 * 3), 8, 8, 2, 3);
    // Patching only moves values, so the round trip must be exactly equal, without a tolerance.
    EXPECT_EQ(
        h2.compute(tavrin::ltx_vae::video_unpatchify(h2.ctx(), tavrin::ltx_vae::video_patchify(h2.ctx(), x2, 4), 4)),
        ramp(8 * 8 * 2 * 3));
}

// A streaming convolution without carried state equals the plain one; after an input of F frames
// with temporal_pad t its slot holds the pad frames before input frame F - t, copies of frame 0
// standing before the input (4 frames, t 2: frame 1 for the two-sided extension, frames 0 and 1 for
// the causal one; 2 frames, t 1: fewer input frames than pad before frame 1). With the per-tap and
// with the CPU's 3-D convolution.
TEST(LTXVideoVAEBlocks, StreamingConvolutionState) {
    for (bool cpu_gemm : {false, true}) {
        for (bool causal : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "cpu_gemm " << cpu_gemm << " causal " << causal);
            tavrin::ltx_vae::CausalConv3d conv(2, 3, 3);
            test::GraphHarness h;
            test::LoadedBlock params(conv, {}, "c", h.backend());
            for (auto& [name, t] : params.tensors) {
                std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
                for (size_t i = 0; i < v.size(); ++i) {
                    v[i] = std::cos(0.7f * static_cast<float>(i));
                }
                test::set_tensor_values(t, v);
            }
            // Prepares each forward pass afresh: the harness is reset, begin_graph is called on
            // the convolution and a new context is made. Call it before creating the inputs, since
            // they belong to the harness's current graph.
            auto context = [&] {
                h.reset();
                tavrin::ltx_vae::begin_graph(conv);
                GGMLRunnerContext rc = test::block_context(h);
                rc.cpu_gemm = cpu_gemm;
                return rc;
            };
            // One frame is 4 x 4 pixels x 2 channels = 32 values, and frames are contiguous, so
            // whole frames can be cut from the flat vector by multiples of this.
            const int64_t frame = 4 * 4 * 2;
            const std::vector<float> data = ramp(frame * 4, 0.01f);
            GGMLRunnerContext rc = context();
            const std::vector<float> plain = h.compute(conv.forward(&rc, h.input(data, 4, 4, 2, 4), causal));
            rc = context();
            // Null slots mean that there is nothing to continue from, so the result must equal the
            // plain convolution bit for bit.
            tavrin::ltx_vae::FeatureSlots slots{};
            tavrin::ltx_vae::ConvStream stream{&slots, 0, 0, 0};
            EXPECT_EQ(h.compute(conv.forward(&rc, h.input(data, 4, 4, 2, 4), causal, &stream)), plain);

            // A kernel of 3 frames needs two extra ones. The causal form puts both before the
            // input, the two-sided form one before and one after, so this is the number of leading
            // frames to carry.
            const int64_t pad = causal ? 2 : 1;
            for (auto [frames, temporal_pad] : {std::pair<int64_t, int>{4, 2}, {2, 1}}) {
                SCOPED_TRACE(::testing::Message() << frames << " frames, temporal_pad " << temporal_pad);
                const std::vector<float> input(data.begin(), data.begin() + frames * frame);
                std::vector<float> sequence;  // pad copies of frame 0, then the input
                for (int64_t k = 0; k < pad; ++k) {
                    sequence.insert(sequence.end(), input.begin(), input.begin() + frame);
                }
                sequence.insert(sequence.end(), input.begin(), input.end());
                // `sequence` is shifted by `pad` against the input, so the pad frames before input
                // frame `end` start at index `end` in it. For 4 frames, temporal_pad 2 and the
                // causal form, the sequence holds frames 0 0 0 1 2 3, and indices 2 and 3 are
                // frames 0 and 1. With 2 frames and temporal_pad 1 it is 0 0 0 1, and both carried
                // frames are copies of frame 0.
                const int64_t end = frames - temporal_pad;
                rc = context();
                // Cleared so that the state recorded in the previous pass is not taken as the
                // history of this one.
                slots = {};
                stream = {&slots, 0, temporal_pad, 0};
                ggml_tensor* y = conv.forward(&rc, h.input(input, 4, 4, 2, frames), causal, &stream);
                // The counter advances by one per convolution, which is how successive
                // convolutions of a network come to use different slots.
                EXPECT_EQ(stream.counter, 1);
                // The slot is filled during forward(), so it must be non-null before its contents
                // are computed below.
                ASSERT_NE(slots[0], nullptr);
                EXPECT_EQ(h.compute(slots[0], {y}),
                          std::vector<float>(sequence.begin() + end * frame, sequence.begin() + (end + pad) * frame));
            }
        }
    }
}

}  // namespace
