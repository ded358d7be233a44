// Model-version detection: the weight names and shapes of real layouts (built by diffusers and
// transformers, tools/fixtures/make_version_names.py), a name set for every version, and the
// order rules of the scan.
#include <gtest/gtest.h>
#include <zlib.h>

#include "model_io/model_loader.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// Feeds lists of tensor names and shapes to the model-version detection and compares the version
// it reports with the expected one. A Rec carries one name and shape, detect() turns a list of
// them into loader catalog entries, and the three tests differ in where the lists come from: a
// compressed fixture, a table with a case per version, and a table of order and boundary cases. No
// model file is opened, so the result rests on names, shapes and record order alone.
struct Rec {
    std::string name;
    // Innermost dimension first, as in ggml: {768, 49408} is a token embedding of width 768. A Rec
    // given only a name keeps {1}, which suits the cases where the name alone matters.
    std::vector<int64_t> ne = {1};
};

// Adds the records in list order to a fresh loader, so no case sees the catalog of another and the
// order-dependent cases can control what the scan meets first.
TavrinVersion detect(const std::vector<Rec>& records) {
    ModelLoader loader;
    for (const Rec& r : records) {
        TensorStorage ts;
        ts.name = r.name;
        // Only the given dimensions are copied below; the rest of ts.ne keeps the defaults of
        // TensorStorage. A Rec therefore must not have more dimensions than that array holds.
        ts.n_dims = static_cast<int32_t>(r.ne.size());
        for (size_t i = 0; i < r.ne.size(); ++i)
            ts.ne[i] = r.ne[i];
        loader.add_tensor_storage(ts);
    }
    return loader.get_tavrin_version();
}

// Comparing names instead of enum values makes a failed EXPECT_EQ print both versions as readable
// text.
std::string version_name(TavrinVersion v) {
    return model_version_name(v);
}

// Unpacks a gzip file in pieces of 64 KiB and parses the whole text at the end. The function
// returns a value, so gtest's ASSERT macros cannot be used in it; a failed open is recorded by
// EXPECT_NE and the null checks below keep zlib from being called with that handle.
nlohmann::json read_gzip_json(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    std::string text;
    char buf[1 << 16];
    int n = 0;
    // gzread gives 0 at the end of the data and -1 on an error, and both end the loop.
    while (f != nullptr && (n = gzread(f, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    if (f != nullptr)
        gzclose(f);
    // Text that is empty or cut short makes the parser throw, which gtest reports as a failure of
    // the calling test.
    return nlohmann::json::parse(text);
}

// Prefix put before most diffusion model names in the tables below; names written without it test
// layouts that are stored under another root.
const std::string dm = "model.diffusion_model.";

}  // namespace

// Each fixture case lists parts, a part being a component name and a prefix. The records of a case
// are the entries of its components, in order, with the prefix put before each name, so one
// component can serve several cases.
TEST(ModelVersion, LayoutsBuiltByDiffusersAndTransformers) {
    const nlohmann::json doc = read_gzip_json(fixture("version_names.json.gz"));
    // With an empty list the loop below would run zero times and the test would pass without
    // checking anything.
    ASSERT_FALSE(doc["cases"].empty());
    for (const auto& c : doc["cases"]) {
        SCOPED_TRACE(c["title"].get<std::string>());
        std::vector<Rec> records;
        for (const auto& part : c["parts"]) {
            const std::string prefix = part[1];
            // The document is const, so looking up a component does not create it: the name in
            // part[0] has to be a key of "components".
            for (const auto& entry : doc["components"][part[0].get<std::string>()]) {
                Rec r{prefix + entry[0].get<std::string>(), entry[1].get<std::vector<int64_t>>()};
                // A case may replace the shape of single tensors, which lets it reuse a component
                // whose names fit but whose width differs. The key is the full name, prefix
                // included. Both contains() checks come first because operator[] on const JSON
                // needs an existing key.
                if (c.contains("ne") && c["ne"].contains(r.name)) {
                    r.ne = c["ne"][r.name].get<std::vector<int64_t>>();
                }
                records.push_back(r);
            }
        }
        EXPECT_EQ(version_name(detect(records)), c["version"].get<std::string>());
    }
}

// Gives each version a small set of names that should lead to it, then checks that the table has
// left no version out. Many sets differ by one record or one dimension, so a change to one
// detection rule tends to show up in the neighbouring cases.
TEST(ModelVersion, EveryVersionFromItsNames) {
    const std::string tok_l = "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight";
    const std::string tok_h = "cond_stage_model.model.token_embedding.weight";
    // Index 2 of this shape is the input channel count, here 4; in_ch() below varies just that
    // number.
    const Rec sd_in{dm + "input_blocks.0.0.weight", {3, 3, 4, 320}};
    // Its presence separates the full UNets from the reduced ones: with tok_l and sd_in it gives
    // SD1, and without it the same two records give SDXS_512_DS.
    const Rec middle{dm + "middle_block.1.proj_in.weight"};
    const Rec te2{"conditioner.embedders.1.model.ln_final.weight"};
    // The channel count picks the variant: beside tok_l and middle, 9 gives SD1_INPAINT and 8
    // gives SD1_PIX2PIX.
    auto in_ch = [&](int64_t c) { return Rec{dm + "input_blocks.0.0.weight", {3, 3, c, 320}}; };
    // The same two names stand for four versions, told apart by the first dimension of img_in: 64,
    // 384, 128 or 196.
    auto flux = [&](int64_t width) {
        return std::vector<Rec>{{dm + "double_blocks.0.img_attn.qkv.weight"}, {dm + "img_in.weight", {width, 3072}}};
    };
    const Rec wan{dm + "blocks.0.cross_attn.norm_k.weight"};
    // The last dimension picks the Wan variant: 1536 * 16 = 24576 gives WAN2, 184320 gives
    // WAN2_2_I2V and 147456 gives WAN2_2_TI2V.
    auto patch = [&](int64_t figure) { return Rec{dm + "patch_embedding.weight", {2, 2, 1, figure}}; };
    const Rec img_mod{dm + "transformer_blocks.0.img_mod.1.weight"};
    // Alone this name means Z_IMAGE; the MING_IMAGE and Z_IMAGE_L2P cases add one more record to
    // it, which has to win over it.
    const Rec cap{dm + "cap_embedder.0.weight"};
    struct Case {
        TavrinVersion version;
        std::vector<Rec> records;
    };
    // Some cases put the deciding record first and others last, as in SDXL_INPAINT and
    // SDXL_PIX2PIX, so the outcome must not hang on one fixed order.
    const std::vector<Case> cases = {
        {VERSION_SD1, {{tok_l, {768, 49408}}, sd_in, middle}},
        {VERSION_SD1_INPAINT, {{tok_l, {768, 49408}}, in_ch(9), middle}},
        {VERSION_SD1_PIX2PIX, {{tok_l, {768, 49408}}, in_ch(8), middle}},
        {VERSION_SD1_TINY_UNET, {{tok_l, {768, 49408}}, sd_in, {dm + "output_blocks.7.1.proj_in.weight"}}},
        {VERSION_SD2, {{tok_h, {1024, 49408}}, sd_in, middle}},
        {VERSION_SD2_INPAINT, {{tok_h, {1024, 49408}}, in_ch(9), middle}},
        {VERSION_SD2_TINY_UNET, {{tok_h, {1024, 49408}}, sd_in}},
        {VERSION_SDXS_512_DS, {{tok_l, {768, 49408}}, sd_in}},
        {VERSION_SDXS_09,
         {{tok_h, {1024, 49408}},
          sd_in,
          {dm + "output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight", {1024, 640}}}},
        {VERSION_SDXL, {te2, sd_in, middle}},
        {VERSION_SDXL_INPAINT, {in_ch(9), te2}},
        {VERSION_SDXL_PIX2PIX, {te2, in_ch(8)}},
        {VERSION_SDXL_VEGA, {te2, sd_in}},
        {VERSION_SDXL_SSD1B, {te2, sd_in, {dm + "output_blocks.3.1.transformer_blocks.1.attn1.to_k.weight"}}},
        {VERSION_SVD, {sd_in, {dm + "input_blocks.8.0.time_mixer.mix_factor"}}},
        {VERSION_SD3, {{dm + "joint_blocks.0.x_block.attn.qkv.weight"}}},
        {VERSION_FLUX, flux(64)},
        {VERSION_FLUX_FILL, flux(384)},
        {VERSION_FLUX_CONTROL, flux(128)},
        {VERSION_FLEX_2, flux(196)},
        {VERSION_CHROMA_RADIANCE, {{dm + "double_blocks.0.x"}, {dm + "nerf_final_layer_conv.conv.weight"}}},
        {VERSION_WAN2, {wan, patch(1536 * 16)}},
        {VERSION_WAN2_2_I2V, {wan, patch(184320)}},
        {VERSION_WAN2_2_TI2V, {patch(147456), wan}},
        {VERSION_WAN2_2_S2V, {wan, patch(184320), {dm + "casual_audio_encoder.weights"}}},
        {VERSION_LINGBOT_VIDEO, {{dm + "patch_embedder.weight"}}},
        {VERSION_QWEN_IMAGE, {{dm + "img_in.weight", {64, 3072}}, img_mod}},
        {VERSION_QWEN_IMAGE_LAYERED, {img_mod, {dm + "time_text_embed.addition_t_embedding.weight"}}},
        {VERSION_QWEN_IMAGE_2_1, {{dm + "txt_in.text_norm.weight"}, img_mod}},
        {VERSION_HUNYUAN_VIDEO, {{dm + "txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight"}}},
        {VERSION_ANIMA, {{"net.llm_adapter.blocks.0.cross_attn.q_proj.weight"}}},
        {VERSION_FLUX2, {{dm + "double_stream_modulation_img.lin.weight"}, {dm + "single_blocks.47.linear1.weight"}}},
        {VERSION_FLUX2_KLEIN, {{dm + "double_blocks.0.x"}, {dm + "double_stream_modulation_img.lin.weight"}}},
        {VERSION_LTXAV, {{dm + "adaln_single.emb.timestep_embedder.linear_1.bias"}}},
        {VERSION_MINIMAX_H3, {{dm + "video_patch_proj.weight"}, {dm + "audio_patch_proj.weight"}}},
        {VERSION_HIDREAM_O1,
         {{"model.x_embedder.proj1.weight"}, {"model.language_model.layers.0.self_attn.q_proj.weight"}}},
        {VERSION_Z_IMAGE, {cap}},
        {VERSION_BOOGU_IMAGE, {{dm + "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"}}},
        {VERSION_OVIS_IMAGE, {{dm + "double_blocks.0.img_mlp.gate_proj.weight"}}},
        {VERSION_ERNIE_IMAGE, {{dm + "layers.0.adaLN_sa_ln.weight"}}},
        {VERSION_LENS,
         {{dm + "transformer_blocks.0.attn.norm_added_q.weight"}, {dm + "transformer_blocks.0.img_mlp.w1.weight"}}},
        {VERSION_MINIT2I, {{"net.img_embedder.proj1.weight"}}},
        {VERSION_LONGCAT_IMAGE, {{dm + "double_blocks.0.x"}, {dm + "txt_in.weight", {3584, 3072}}}},
        {VERSION_PID, {{dm + "net.lq_proj.latent_proj.0.weight"}}},
        {VERSION_IDEOGRAM4, {{dm + "embed_image_indicator.weight"}}},
        {VERSION_SEFI_IMAGE, {{dm + "dual_time_embed.semantic_embedder.linear_1.weight"}}},
        {VERSION_KREA2, {{dm + "txtfusion.projector.weight"}}},
        {VERSION_MAGE_FLOW, {img_mod, {dm + "img_in.weight", {128, 3072}}}},
        {VERSION_SENSENOVA_U1_5, {{"language_model.model.layers.0.self_attn.q_proj_mot_gen.weight"}}},
        {VERSION_LLADA_IMAGE, {{dm + "sigvq_embedder.1.weight"}}},
        {VERSION_PIXART, {{dm + "t_block.1.weight"}, {dm + "x_embedder.proj.weight"}}},
        {VERSION_MING_IMAGE, {cap, {"text_encoders.llm.connector.layers.0.self_attn.q_proj.weight"}}},
        {VERSION_Z_IMAGE_L2P, {{dm + "local_decoder.out_conv.weight"}, cap}},
        {VERSION_IRIS_3B, {{dm + "y_embedder.layer_pool.weight"}, {dm + "modulation_cores.adaln_img.weight"}}},
        {VERSION_FLUX3_IMAGE_KLEIN, {{dm + "txt_mode_blocks.0.q_proj.weight"}, {dm + "emb_in.image.weight"}}},
        {VERSION_MOSS_IMAGE, {{dm + "shared_block_modulation.weight"}, {dm + "video_embedder.weight"}}},
    };
    // Collects the expected versions, not the detected ones, so a wrong detection is reported once
    // above and not again as a missing case.
    std::set<TavrinVersion> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(version_name(c.version));
        EXPECT_EQ(version_name(detect(c.records)), version_name(c.version));
        covered.insert(c.version);
    }
    // Relies on the enum running without gaps from 0 to VERSION_COUNT. A version added to the enum
    // fails here until it gets a case above; ESRGAN is exempt and has none.
    for (int v = 0; v < VERSION_COUNT; ++v) {
        if (v != VERSION_ESRGAN) {
            EXPECT_TRUE(covered.count(static_cast<TavrinVersion>(v))) << "no case for " << model_version_to_str[v];
        }
    }
}

// Covers what the scan does when several rules could apply, when a rule is only half met, and when
// nothing matches. VERSION_COUNT is the result expected for "no version found".
TEST(ModelVersion, ScanOrderAndBoundaries) {
    // These two names each settle a version alone. Listed as two records, the earlier record wins
    // (IDEOGRAM4); joined into one name, the earlier rule of the table wins (PID).
    const Rec pid{dm + "net.lq_proj.latent_proj.0.weight"}, ideogram{"x.embed_image_indicator.weight"};
    // Neither record is enough alone for SDXL_VEGA. The two cases that swap them expect the same
    // answer, so the scan has to remember what it has seen until both are found.
    const Rec unet{dm + "input_blocks.1.0.weight"}, te2{"cond_stage_model.1.transformer.x"};
    struct Case {
        // Shown by SCOPED_TRACE when a case fails, since several cases expect the same version.
        const char* what;
        std::vector<Rec> records;
        TavrinVersion version;
    };
    // Two limits traced: patch embeddings of 184320 and then 147456 give WAN2_2_TI2V, because the
    // later figure replaces the earlier one. Single block 46 as the highest index means fewer than
    // 48 blocks and gives FLUX2_KLEIN, while the table of the test above reaches FLUX2 with index
    // 47.
    const std::vector<Case> cases = {
        {"empty catalog", {}, VERSION_COUNT},
        {"unknown names", {{"a.weight"}, {"b.bias"}}, VERSION_COUNT},
        {"the first record decides", {ideogram, pid}, VERSION_IDEOGRAM4},
        {"within a record the table order decides",
         {{dm + "net.lq_proj.latent_proj.0.weight.embed_image_indicator.weight"}},
         VERSION_PID},
        {"second encoder without UNet blocks", {te2, {dm + "middle_block.1.x"}}, VERSION_COUNT},
        {"second encoder before the UNet", {te2, unet}, VERSION_SDXL_VEGA},
        {"second encoder after the UNet", {unet, te2}, VERSION_SDXL_VEGA},
        {"test 13 needs the exact name", {{dm + "txt_in.text_norm.weight.extra"}}, VERSION_COUNT},
        {"Wan I2V figure but an image embedding",
         {{dm + "blocks.0.cross_attn.norm_k.weight"},
          {dm + "patch_embedding.weight", {2, 2, 1, 184320}},
          {dm + "img_emb.proj.weight"}},
         VERSION_WAN2},
        {"the last patch embedding counts",
         {{dm + "blocks.0.cross_attn.norm_k.weight"},
          {dm + "patch_embedding.weight", {1, 1, 1, 184320}},
          {dm + "patch_embedding.weight.copy", {1, 1, 1, 147456}}},
         VERSION_WAN2_2_TI2V},
        {"a token embedding of width 768 and no UNet",
         {{"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", {768, 49408}}},
         VERSION_SDXS_512_DS},
        {"MageFlow needs an img_in of width 128",
         {{dm + "transformer_blocks.0.img_mod.1.weight"}, {dm + "img_in.weight", {64}}},
         VERSION_QWEN_IMAGE},
        {"PixArt beside an audio projection is LTX",
         {{dm + "t_block.1.weight"},
          {dm + "x_embedder.proj.weight"},
          {dm + "audio_patchify_proj.weight"},
          {dm + "adaln_single.emb.timestep_embedder.linear_1.bias"},
          {dm + "pos_embed.proj.weight"},
          {dm + "adaln_single.linear.weight"}},
         VERSION_LTXAV},
        {"diffusers Wan block names need the condition embedder",
         {{dm + "blocks.0.attn2.norm_k.weight"}},
         VERSION_COUNT},
        {"diffusers LTX-2 audio attention needs the audio input",
         {{dm + "transformer_blocks.0.audio_to_video_attn.to_q.weight"}},
         VERSION_COUNT},
        {"diffusers Flux.2 single blocks below 48 are klein",
         {{dm + "double_stream_modulation_img.linear.weight"},
          {dm + "single_transformer_blocks.46.attn.to_qkv_mlp_proj.weight"}},
         VERSION_FLUX2_KLEIN},
        {"diffusers PixArt",
         {{dm + "adaln_single.emb.timestep_embedder.linear_1.bias"},
          {dm + "pos_embed.proj.weight"},
          {dm + "adaln_single.linear.weight"}},
         VERSION_PIXART},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(version_name(detect(c.records)), version_name(c.version));
    }
}
