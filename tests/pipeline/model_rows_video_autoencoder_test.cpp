// The engine's video autoencoder rows, one table row per family: the runner each builds from the
// released names and shapes (and without an encoder), and the files it refuses with a message
// before the next one builds. Building a runner only creates its parameter tensors.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "model/vae/hunyuan_vae.h"
#include "model/vae/ltx_vae.h"
#include "model/vae/minimax_h3_vae.h"
#include "model_rows_fixture.h"
#include "pipeline/model_builders.h"

namespace {

namespace mb = tavrin::model_builders;

// The backend is created on the first call and kept until the process ends. Callers borrow the raw
// pointer and must not free it, since the static smart pointer here owns it.
ggml_backend_t cpu() {
    static ggml_backend_ptr backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    return backend.get();
}

TensorStorageMap without(const TensorStorageMap& catalog, const std::string& prefix) {
    TensorStorageMap out;
    for (const auto& [name, record] : catalog) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test. Callers end the prefix with a dot so that a sibling name that merely
        // begins with the same word is kept. An empty prefix would match every name and leave an
        // empty catalog.
        if (name.rfind(prefix, 0) != 0) {
            out.insert({name, record});
        }
    }
    return out;
}

// The published Hunyuan Video 1.5 autoencoder's names and shapes, as a file read with the "vae."
// prefix lists them: the network's own parameter list.
TensorStorageMap hunyuan_published(bool encoder = true) {
    // The flag is passed inverted: `encoder` true means the runner is not told to be decode-only.
    // The storage map is empty, so the listed shapes come from the runner's own configuration and
    // not from a file.
    tavrin::hunyuan::HunyuanVideoVAERunner runner(cpu(), {}, "first_stage_model", !encoder, VERSION_HUNYUAN_VIDEO,
                                                  nullptr);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params);
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        // The tensors belong to `runner`, which is destroyed on return, so the catalog holds
        // records made from them and not the pointers. Each record is given the tensor's own type.
        TensorStorage ts = tavrin_test::parameter_record(name, t, t->type);
        catalog.insert({name, ts});
    }
    return catalog;
}

// `catalog` with one more record, a copy of its first one under `name`.
TensorStorageMap with_record(TensorStorageMap catalog, const std::string& name) {
    // The catalog must not be empty, because its first record is read unconditionally. It is taken
    // by value, so the caller's map is left as it was. The copied shape and type are arbitrary
    // here; the name is what the refusals look for. `insert` does not replace, so a name already
    // in the catalog would leave it unchanged.
    TensorStorage ts = catalog.begin()->second;
    ts.name = name;
    catalog.insert({ts.name, ts});
    return catalog;
}

// The runner's own decode-only flag, none when `vae` is not a `Runner`.
template <class Runner>
std::optional<bool> decode_only_of(VAE& vae) {
    // The pointer form of the cast gives null on a mismatch instead of throwing. The result
    // therefore has three states: empty for a different runner, false for a runner with its
    // encoder, true for a decoder alone.
    auto* runner = dynamic_cast<Runner*>(&vae);
    return runner != nullptr ? std::optional<bool>(runner->decode_only) : std::nullopt;
}

using Refused = std::vector<std::pair<TensorStorageMap, std::string>>;  // a catalog, the logged reason

// One row feeds both test suites below. The catalogs are functions, so these large maps are built
// when a test asks for them and not while the table is made. `refusal` and `refused` must be set
// together: rows are picked for the refusal suite by `refusal` alone, and that suite then calls
// `refused` without testing it.
struct AutoencoderRow {
    const char* family;
    TavrinVersion version;
    mb::AutoencoderKind kind;
    std::function<TensorStorageMap()> released;
    // When this is empty, the test leaves out the second, decoder-only build.
    std::function<TensorStorageMap()> decoder_only;  // or none
    const char* desc;
    std::function<std::optional<bool>(VAE&)> decode_only_of;  // none: another runner
    // The family's own checks of the runner built from the released catalog, which it lists.
    std::function<void(VAE& vae, const TensorStorageMap& released)> check;
    const char* refusal;  // what the exception says, or none: no refusals listed
    std::function<Refused()> refused;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the family name in
// failure messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const AutoencoderRow& r, std::ostream* os) {
    *os << r.family;
}

const std::vector<AutoencoderRow>& rows() {
    static const std::vector<AutoencoderRow> table = {
        // Hunyuan Video (version 29).
        {"hunyuan_video", VERSION_HUNYUAN_VIDEO, mb::AutoencoderKind::hunyuan_video, [] { return hunyuan_published(); },
         [] { return hunyuan_published(false); }, "hunyuan_video_vae",
         decode_only_of<tavrin::hunyuan::HunyuanVideoVAERunner>,
         [](VAE& vae, const TensorStorageMap&) {
             auto* hy = dynamic_cast<tavrin::hunyuan::HunyuanVideoVAERunner*>(&vae);
             // A failed ASSERT returns from this lambda and not from the test that called it. Here
             // that is enough to keep the null pointer from being used on the next line.
             ASSERT_NE(hy, nullptr);
             EXPECT_EQ(hy->config.encoder_channels, (std::vector<int64_t>{128, 256, 512, 1024, 1024}));
         },
         "Hunyuan Video autoencoder weights cannot be used",
         [] {
             // The first catalog is complete apart from one extra name, so a single
             // diffusers-style name must be enough to refuse the file. The second keeps its
             // encoder records and loses the whole decoder.
             return Refused{
                 {with_record(hunyuan_published(), "first_stage_model.decoder.up_blocks.0.resnets.0.conv1.conv.weight"),
                  "diffusers' AutoencoderKLHunyuanVideo15 layout"},
                 {without(hunyuan_published(), "first_stage_model.decoder."), "the weights hold no decoder"},
             };
         }},
        // LTX audio-video (version 33), its decoder with the timestep weights.
        {"ltxav", VERSION_LTXAV, mb::AutoencoderKind::ltx_video,
         [] { return tavrin::ltx_vae::released_storage("first_stage_model", true); },
         [] {
             // Everything outside the encoder prefix stays, the timestep weights included, so the
             // missing encoder names alone must turn the runner decode-only.
             return without(tavrin::ltx_vae::released_storage("first_stage_model", true), "first_stage_model.encoder.");
         },
         "ltx_video_vae", decode_only_of<tavrin::ltx_vae::LTXVideoVAE>,
         [](VAE& vae, const TensorStorageMap& released) {
             auto* ltx = dynamic_cast<tavrin::ltx_vae::LTXVideoVAE*>(&vae);
             ASSERT_NE(ltx, nullptr);
             EXPECT_EQ(ltx->ltx_version, 2);
             EXPECT_TRUE(ltx->timestep_conditioning);
             EXPECT_EQ(ltx->get_encoder_output_channels(3), 256);
             std::map<std::string, ggml_tensor*> params;
             ltx->get_param_tensors(params);
             // This compares counts, not names or shapes: a parameter that the network has and the
             // listing lacks, or the reverse, shows up as a difference in size.
             EXPECT_EQ(params.size(), released.size());
         },
         "LTX video autoencoder weights cannot be used",
         [] {
             const TensorStorageMap released = tavrin::ltx_vae::released_storage("first_stage_model", true);
             // The original block 6 has to go first, because the insert below would not overwrite
             // a bias already listed under the same name. Afterwards one bias is all that
             // describes this block.
             TensorStorageMap narrow = without(released, "first_stage_model.decoder.up_blocks.6.");
             // a conditioned decoder ending at 64 channels
             TensorStorage bias =
                 released.find("first_stage_model.decoder.up_blocks.4.res_blocks.0.conv1.conv.bias")->second;
             bias.name = "first_stage_model.decoder.up_blocks.6.res_blocks.0.conv1.conv.bias";
             // A convolution bias has one entry per output channel, so a length of 64 describes a
             // last block of 64 channels, against the 128 that the expected message asks for.
             bias.ne[0] = 64;
             narrow.insert({bias.name, bias});
             return Refused{
                 {with_record(released, "first_stage_model.decoder.mid_block.resnets.0.conv1.conv.weight"),
                  "diffusers' AutoencoderKLLTX2Video layout"},
                 {narrow, "must end at 128 channels"},
             };
         }},
        // The same decoder without the timestep weights.
        {"ltxav_without_timestep", VERSION_LTXAV, mb::AutoencoderKind::ltx_video,
         [] { return tavrin::ltx_vae::released_storage("first_stage_model", false); }, nullptr, "ltx_video_vae",
         decode_only_of<tavrin::ltx_vae::LTXVideoVAE>,
         [](VAE& vae, const TensorStorageMap& released) {
             auto* ltx = dynamic_cast<tavrin::ltx_vae::LTXVideoVAE*>(&vae);
             ASSERT_NE(ltx, nullptr);
             EXPECT_EQ(ltx->ltx_version, 2);
             // The version and the runner class are the same as in the row before, so this flag
             // has to follow the weights found in the catalog.
             EXPECT_FALSE(ltx->timestep_conditioning);
             EXPECT_EQ(ltx->get_encoder_output_channels(3), 256);
             std::map<std::string, ggml_tensor*> params;
             ltx->get_param_tensors(params);
             EXPECT_EQ(params.size(), released.size());
         },
         nullptr, nullptr},
        // MiniMax-H3 (version 34).
        {"minimax_h3", VERSION_MINIMAX_H3, mb::AutoencoderKind::minimax_video,
         [] { return tavrin::minimax_h3_vae::released_storage("first_stage_model"); },
         [] {
             // Two prefixes are removed because the `quant_conv` records lie outside the encoder's
             // prefix and would survive the first pass.
             return without(
                 without(tavrin::minimax_h3_vae::released_storage("first_stage_model"), "first_stage_model.encoder."),
                 "first_stage_model.quant_conv.");
         },
         "minimax_h3_video_vae", decode_only_of<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner>,
         [](VAE& vae, const TensorStorageMap& released) {
             auto* minimax = dynamic_cast<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner*>(&vae);
             ASSERT_NE(minimax, nullptr);
             EXPECT_FALSE(minimax->remap_pixel_range);
             EXPECT_EQ(minimax->get_encoder_output_channels(3), 48);  // mean, log-variance
             std::map<std::string, ggml_tensor*> params;
             minimax->get_param_tensors(params);
             EXPECT_EQ(params.size(), released.size());
             // The sum needs 64 bits, since it passes 2,147,483,647, the largest 32-bit signed
             // value.
             int64_t parameters = 0;
             for (const auto& [name, t] : params) {
                 parameters += ggml_nelements(t);
             }
             // The braces make the first factor 64-bit, so the whole product is computed in that
             // width; 2400 * 1000 * 1000 is 2,400,000,000 and would overflow an `int`.
             EXPECT_GT(parameters, int64_t{2400} * 1000 * 1000);  // the 2.4 B decoder and its encoder
             // ggml stores a linear weight with its output width in `ne[1]`. The joint projection
             // yields query, key and value together, so 6144 is 3 * 2048. `at` throws when the
             // name is absent, so the line also requires a block with index 35.
             EXPECT_EQ(params.at("first_stage_model.decoder.transformer_blocks.35.attn.to_qkv.weight")->ne[1], 6144);
             EXPECT_EQ(params.at("first_stage_model.decoder.proj_out.weight")->type, GGML_TYPE_F32);
             // A ggml tensor has four dimensions and a 3D kernel takes three of them, so the last
             // one holds input channels times output channels: 512 * 1024 = 524288.
             EXPECT_EQ(params.at("first_stage_model.encoder.down.5.block.0.nin_shortcut.weight")->ne[3], 512 * 1024);
         },
         "MiniMax-H3 video autoencoder weights cannot be used",
         [] {
             const TensorStorageMap released = tavrin::minimax_h3_vae::released_storage("first_stage_model");
             return Refused{
                 {with_record(released, "first_stage_model.decoder.transformer_blocks.0.attn.to_q.weight"),
                  "diffusers' AutoencoderKLMiniMaxH3 layout"},
                 {without(released, "first_stage_model.decoder."), "the weights hold no decoder"},
             };
         }},
    };
    return table;
}

std::vector<AutoencoderRow> rows_with_refusals() {
    std::vector<AutoencoderRow> out;
    for (const AutoencoderRow& r : rows()) {
        // Of the four rows, `ltxav_without_timestep` is dropped here; its `refused` is empty and
        // calling it would throw.
        if (r.refusal != nullptr) {
            out.push_back(r);
        }
    }
    return out;
}

// The installed row (taken out of the registry and put back).
mb::VAEBuilder installed(mb::AutoencoderKind kind) {
    // Setting a builder hands back the previous one, so the current builder is read by swapping in
    // an empty one. Until the next line restores it, the kind has no builder, so nothing else may
    // look it up in between.
    mb::VAEBuilder builder = mb::set_vae_builder(kind, {});
    mb::set_vae_builder(kind, builder);
    return builder;
}

std::shared_ptr<VAE> build(const AutoencoderRow& r, const TensorStorageMap& catalog) {
    mb::Context ctx;
    ctx.version = r.version;
    // The context keeps a pointer, so the catalog must live through the builder call below. A
    // temporary passed as the argument does, as it lasts to the end of the caller's full
    // expression. Exceptions from the builder pass through to the caller, which the refusal test
    // relies on.
    ctx.tensor_storage_map = &catalog;
    mb::AutoencoderArgs args;
    args.backend = cpu();
    args.version = r.version;
    return installed(r.kind)(ctx, args);
}

// The result becomes part of the test's name, so families must be unique and made of letters,
// digits and underscores.
std::string family_name(const testing::TestParamInfo<AutoencoderRow>& info) {
    return info.param.family;
}

// Both suites take the same row type but need separate fixtures, because each is instantiated with
// its own list of rows.
class VideoAutoencoderRow : public testing::TestWithParam<AutoencoderRow> {};
class VideoAutoencoderRefusals : public testing::TestWithParam<AutoencoderRow> {};

TEST_P(VideoAutoencoderRow, BuildsTheAutoencoderOfItsVersion) {
    const AutoencoderRow& r = GetParam();
    EXPECT_EQ(mb::full_autoencoder_kind(r.version), r.kind);
    // An empty builder ends the test here, before `build` would call it.
    ASSERT_TRUE(installed(r.kind));
    const TensorStorageMap released = r.released();
    const std::shared_ptr<VAE> vae = build(r, released);
    ASSERT_NE(vae, nullptr);
    EXPECT_EQ(vae->get_desc(), r.desc);
    // Comparing with an optional that holds false rejects both a decode-only runner and an empty
    // result, so a runner of the wrong class ends the test before the family's checks.
    ASSERT_EQ(r.decode_only_of(*vae), std::optional<bool>(false));
    r.check(*vae, released);
    if (r.decoder_only) {
        const std::shared_ptr<VAE> decoder_only = build(r, r.decoder_only());
        ASSERT_NE(decoder_only, nullptr);
        EXPECT_EQ(decoder_only->get_desc(), r.desc);
        EXPECT_EQ(r.decode_only_of(*decoder_only), std::optional<bool>(true));
    }
}

TEST_P(VideoAutoencoderRefusals, RefusesFilesItCannotUseAndBuildsTheNextOne) {
    const AutoencoderRow& r = GetParam();
    const TensorStorageMap released = r.released();
    for (const auto& [catalog, message] : r.refused()) {
        SCOPED_TRACE(message);
        // A fresh capture for each catalog keeps a message logged for an earlier one from
        // satisfying the check.
        tavrin_test::LogCapture log;
        try {
            build(r, catalog);
            // Reaching this line means the builder returned instead of throwing. The failure is
            // not fatal, so the remaining catalogs are still tried.
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            // The exception carries the family's general sentence, while the specific reason goes
            // to the error log, so the two are checked separately.
            EXPECT_NE(std::string(e.what()).find(r.refusal), std::string::npos) << e.what();
        }
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, message)) << log.dump();
        // The released catalog is built again after each refusal to show that a refused file
        // leaves nothing behind that stops the next one.
        EXPECT_NE(build(r, released), nullptr);
    }
}

// The family is appended to the test name, as in
// `Families/VideoAutoencoderRow.BuildsTheAutoencoderOfItsVersion/hunyuan_video`.
INSTANTIATE_TEST_SUITE_P(Families, VideoAutoencoderRow, testing::ValuesIn(rows()), family_name);
INSTANTIATE_TEST_SUITE_P(Families, VideoAutoencoderRefusals, testing::ValuesIn(rows_with_refusals()), family_name);

}  // namespace
