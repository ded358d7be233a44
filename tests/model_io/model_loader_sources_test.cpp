// The loader's sources: entries with ids and revisions, the catalog they make, LoRA entries, files
// changed on disk, and the weight-type overrides with their statistics.
#include <gtest/gtest.h>

#include <chrono>

#include "model_io/model_loader.h"
#include "model_io_test_util.h"
#include "name_conversion/name_conversion.h"

using namespace mio_test;

namespace {

// A safetensors file of F32 weights, each of `ne0` values (innermost) by one row.
void write_weights(const std::string& path, const std::vector<std::string>& names, int64_t ne0 = 4) {
    std::string header = "{";
    uint64_t offset = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        header += (i ? "," : "") + std::string("\"") + names[i] + "\":{\"dtype\":\"F32\",\"shape\":[1," +
                  std::to_string(ne0) + "],\"data_offsets\":[" + std::to_string(offset) + "," +
                  std::to_string(offset + 4 * ne0) + "]}";
        offset += 4 * ne0;
    }
    write_file(path, safetensors_bytes(header + "}", offset));
}

std::vector<std::string> names_of(const OrderedMap<std::string, TensorStorage>& m) {
    std::vector<std::string> n;
    for (const auto& [name, ts] : m)
        n.push_back(name);
    return n;
}

// A later last-write time for a file whose size stays the same.
void touch(const std::string& path) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2));
}

}  // namespace

TEST(ModelLoaderSources, EntriesIdsRevisionsAndTheCatalog) {
    TempDir dir;
    const std::string a = dir.file("a.safetensors"), b = dir.file("b.safetensors");
    write_weights(a, {"x", "y"});
    write_weights(b, {"y", "z"});
    ModelLoader loader;
    uint64_t id_a = 0, id_b = 0, again = 0;
    ASSERT_TRUE(loader.add_file(a, "m.", &id_a));
    ASSERT_TRUE(loader.add_file(b, "m.", &id_b));
    EXPECT_NE(id_a, 0u);
    EXPECT_NE(id_a, id_b);
    // The later file wins a shared name, at the position of the first.
    EXPECT_EQ(names_of(loader.catalog()), (std::vector<std::string>{"m.x", "m.y", "m.z"}));
    EXPECT_EQ(loader.catalog().at("m.y").file_id, id_b);
    EXPECT_EQ(loader.file_path(id_b), b);
    EXPECT_EQ(names_of(loader.file_tensors(id_a)), (std::vector<std::string>{"m.x", "m.y"}));

    // The same source again: nothing read, same id and revision.
    const uint64_t revision = loader.file_revision(id_a);
    const uint64_t generation = loader.generation();
    ASSERT_TRUE(loader.add_file(a, "m.", &again));
    EXPECT_EQ(again, id_a);
    EXPECT_EQ(loader.file_revision(id_a), revision);
    EXPECT_EQ(loader.generation(), generation);
    // Touched on disk: read again in place, same id, a new revision on every record.
    touch(a);
    ASSERT_TRUE(loader.add_file(a, "m.", &again));
    EXPECT_EQ(again, id_a);
    EXPECT_NE(loader.file_revision(id_a), revision);
    EXPECT_EQ(loader.file_entries()[0].id, id_a);
    EXPECT_EQ(loader.catalog().at("m.x").file_revision, loader.file_revision(id_a));
    EXPECT_EQ(loader.file_versions({"m.x"}), (std::map<uint64_t, uint64_t>{{id_a, loader.file_revision(id_a)}}));
    // Another prefix is another entry.
    uint64_t id_p = 0;
    ASSERT_TRUE(loader.add_file(a, "p.", &id_p));
    EXPECT_NE(id_p, id_a);
    EXPECT_EQ(loader.catalog().size(), 5u);

    // A source that fails leaves the loader as it was.
    write_file(dir.file("bad.safetensors"), std::string("not a model"));
    const std::vector<std::string> before = names_of(loader.catalog());
    EXPECT_FALSE(loader.add_file(dir.file("bad.safetensors"), "", &again));
    EXPECT_EQ(names_of(loader.catalog()), before);
    EXPECT_EQ(loader.file_entries().size(), 3u);

    // Deleting the only user of a data file releases its slot: the last slot goes, one between
    // others stays empty until the next new file takes it (a server that adds and removes a file
    // per request keeps its table the size of its sources).
    EXPECT_TRUE(loader.del_file(id_b));
    EXPECT_FALSE(loader.del_file(id_b));
    EXPECT_EQ(loader.file_paths(), (std::vector<std::string>{a}));
    EXPECT_EQ(loader.file_revision(id_b), 0u);
    EXPECT_TRUE(loader.file_tensors(id_b).empty());
    const std::string c = dir.file("c.safetensors"), d = dir.file("d.safetensors"), e = dir.file("e.safetensors");
    write_weights(c, {"w"});
    write_weights(d, {"v"});
    write_weights(e, {"u"});
    uint64_t id_c = 0;
    ASSERT_TRUE(loader.add_file(c, "m.", &id_c));
    ASSERT_TRUE(loader.add_file(d, "m."));
    EXPECT_EQ(loader.file_paths(), (std::vector<std::string>{a, c, d}));
    EXPECT_TRUE(loader.del_file(id_c));
    EXPECT_EQ(loader.file_paths(), (std::vector<std::string>{a, "", d}));
    ASSERT_TRUE(loader.add_file(e, "m."));
    EXPECT_EQ(loader.file_paths(), (std::vector<std::string>{a, e, d}));
    EXPECT_EQ(names_of(loader.catalog()).size(), before.size() - 1 + 2);
}

TEST(ModelLoaderSources, LoraEntriesStayOutOfTheCatalog) {
    TempDir dir;
    write_weights(dir.file("model.safetensors"), {"model.diffusion_model.w"});
    write_weights(dir.file("lora.safetensors"), {"lora_unet_w.lora_up.weight"});
    ModelLoader loader;
    ASSERT_TRUE(loader.add_file(dir.file("model.safetensors"), ""));
    uint64_t lora = 0;
    ASSERT_TRUE(loader.add_file(dir.file("lora.safetensors"), "", &lora, false, ModelLoader::FILE_SCOPE_LORA));
    EXPECT_EQ(names_of(loader.catalog()), std::vector<std::string>{"model.diffusion_model.w"});
    EXPECT_EQ(loader.file_tensors(lora).size(), 1u);
    const ModelLoader reader = loader.file_reader(lora, VERSION_SD1);
    ASSERT_EQ(reader.catalog().size(), 1u);
    EXPECT_EQ(reader.catalog().begin()->first, convert_tensor_name("lora_unet_w.lora_up.weight", VERSION_SD1));
    EXPECT_EQ(loader.file_paths().size(), 2u);
    EXPECT_FALSE(loader.file_paths()[1].empty());

    // Changes: a LoRA file is noticed only when asked for, and always before a load.
    touch(dir.file("lora.safetensors"));
    bool changed = true;
    ASSERT_TRUE(loader.files_changed(changed, false));
    EXPECT_FALSE(changed);
    ASSERT_TRUE(loader.files_changed(changed, true));
    EXPECT_TRUE(changed);
    LogCapture log;
    EXPECT_FALSE(loader.validate_sources(nullptr));
    const std::set<std::string> model_names = {"model.diffusion_model.w"}, unknown = {"nothing"};
    EXPECT_TRUE(loader.validate_sources(&model_names));
    EXPECT_TRUE(loader.validate_sources(&unknown));
    const uint64_t revision = loader.file_revision(lora);
    ASSERT_TRUE(loader.refresh_files(true));
    EXPECT_NE(loader.file_revision(lora), revision);
    EXPECT_TRUE(loader.validate_sources(nullptr));
}

TEST(ModelLoaderSources, RefreshReadsChangedSourcesOrNothing) {
    TempDir dir;
    const std::string a = dir.file("a.safetensors"), b = dir.file("b.safetensors");
    write_weights(a, {"x"});
    write_weights(b, {"y"});
    ModelLoader loader;
    uint64_t id_a = 0, id_b = 0;
    ASSERT_TRUE(loader.add_file(a, "", &id_a));
    ASSERT_TRUE(loader.add_file(b, "", &id_b));
    const uint64_t rev_a = loader.file_revision(id_a), rev_b = loader.file_revision(id_b);
    ASSERT_TRUE(loader.refresh_files(false));  // nothing changed
    EXPECT_EQ(loader.file_revision(id_a), rev_a);

    // Same size and contents, new time: re-read, same id, new revision; the other stays.
    touch(a);
    bool changed = false;
    ASSERT_TRUE(loader.files_changed(changed, false));
    EXPECT_TRUE(changed);
    ASSERT_TRUE(loader.refresh_files(false));
    EXPECT_NE(loader.file_revision(id_a), rev_a);
    EXPECT_EQ(loader.file_revision(id_b), rev_b);

    // Two changed sources, one of which no longer reads: neither is refreshed.
    const uint64_t rev_a2 = loader.file_revision(id_a);
    write_weights(a, {"x", "x2"});
    write_file(b, std::string("broken now"));
    LogCapture log;
    EXPECT_FALSE(loader.refresh_files(false));
    EXPECT_EQ(loader.file_revision(id_a), rev_a2);
    EXPECT_EQ(names_of(loader.catalog()), (std::vector<std::string>{"x", "y"}));
    // A vanished source is a change, and refreshing it fails with the stamp's reason.
    fs::remove(b);
    ASSERT_TRUE(loader.files_changed(changed, false));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(loader.refresh_files(false));
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "cannot inspect model source '" + b + "': No such file or directory"));
}

TEST(ModelLoaderSources, ConvertedNamesFollowTheDetectedOrGivenVersion) {
    TempDir dir;
    // An SD 1.x single-file layout: detected from the text encoder width and the UNet blocks.
    const std::string path = dir.file("sd1.safetensors");
    const std::string token = "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight";
    write_weights(
        path, {token, "model.diffusion_model.input_blocks.0.0.weight", "model.diffusion_model.middle_block.1.x"}, 768);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path, ""));
    EXPECT_TRUE(loader.convert_names());
    EXPECT_EQ(loader.version(), VERSION_COUNT);
    EXPECT_TRUE(loader.catalog().contains(convert_tensor_name(token, VERSION_SD1)));
    // file_tensors keeps the names as read.
    EXPECT_TRUE(loader.file_tensors(loader.file_entries()[0].id).contains(token));
    // A hint given before the first conversion fixes the version.
    ModelLoader hinted;
    ASSERT_TRUE(hinted.init_from_file_and_convert_name(path, "", VERSION_FLUX));
    EXPECT_EQ(hinted.version(), VERSION_FLUX);
    EXPECT_TRUE(hinted.catalog().contains(convert_tensor_name(token, VERSION_FLUX)));
}

TEST(ModelLoaderWeightTypes, RulesOverridesAndStatistics) {
    struct RuleCase {
        const char* rules;
        std::vector<std::pair<std::string, ggml_type>> parsed;
        std::vector<std::string> warnings;
    };
    const RuleCase rule_cases[] = {
        {",,attn=q8_0,", {{"attn", GGML_TYPE_Q8_0}}, {}},
        {"a=f32,b=bf16,c=q2_K", {{"a", GGML_TYPE_F32}, {"b", GGML_TYPE_BF16}, {"c", GGML_TYPE_Q2_K}}, {}},
        {"noequals,x=nope,y= q8_0,z=q4_0",
         {{"z", GGML_TYPE_Q4_0}},
         {"ignoring invalid quant override \"noequals\"", "ignoring invalid quant override \"x=nope\"",
          "ignoring invalid quant override \"y= q8_0\""}},
        {"a=i4,b=q8_1,c=i32,=f16", {{"", GGML_TYPE_F16}}, {}},
    };
    for (const RuleCase& c : rule_cases) {
        SCOPED_TRACE(c.rules);
        LogCapture log;
        std::vector<std::pair<std::string, ggml_type>> got;
        for (const TensorTypeRule& r : parse_tensor_type_rules(c.rules))
            got.emplace_back(r.pattern, r.type);
        EXPECT_EQ(got, c.parsed);
        for (const std::string& w : c.warnings)
            EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, w)) << w;
    }

    TempDir dir;
    write_weights(dir.file("m.safetensors"),
                  {"model.diffusion_model.img_in.weight", "model.diffusion_model.a.bias",
                   "model.diffusion_model.blocks.0.attn.weight", "model.diffusion_model.blocks.0.attn_long.weight",
                   "vae.decoder.conv.weight", "cond_stage_model.embedding_table"},
                  3072);
    write_weights(dir.file("narrow.safetensors"), {"model.diffusion_model.narrow.weight"}, 100);
    ModelLoader loader;
    ASSERT_TRUE(loader.add_file(dir.file("m.safetensors"), ""));
    ASSERT_TRUE(loader.add_file(dir.file("narrow.safetensors"), ""));
    auto targets = [&] {
        std::map<std::string, ggml_type> t;
        for (const auto& [name, ts] : loader.catalog())
            t[name] = ts.target_type;
        return t;
    };
    const ggml_type none = TAVRIN_GGML_TYPE_NONE;
    // A global override leaves the exempt names and rows that are not whole blocks alone.
    loader.set_wtype_override(GGML_TYPE_Q8_0);
    EXPECT_EQ(targets(), (std::map<std::string, ggml_type>{
                             {"model.diffusion_model.img_in.weight", none},
                             {"model.diffusion_model.a.bias", none},
                             {"model.diffusion_model.blocks.0.attn.weight", GGML_TYPE_Q8_0},
                             {"model.diffusion_model.blocks.0.attn_long.weight", GGML_TYPE_Q8_0},
                             {"vae.decoder.conv.weight", GGML_TYPE_Q8_0},
                             {"cond_stage_model.embedding_table", none},
                             {"model.diffusion_model.narrow.weight", none},
                         }));
    // Rules come first, the first matching one wins, patterns are regular expressions ("vae."
    // matches any character after "vae"), and an invalid pattern is skipped with a warning.
    LogCapture log;
    loader.set_wtype_override(none, "attn=q4_0,attn_long=f16,vae.=f16,([=q8_0");
    EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "ignoring invalid quant override \"([=q8_0\""));
    EXPECT_EQ(targets(), (std::map<std::string, ggml_type>{
                             {"model.diffusion_model.img_in.weight", none},
                             {"model.diffusion_model.a.bias", none},
                             {"model.diffusion_model.blocks.0.attn.weight", GGML_TYPE_Q4_0},
                             {"model.diffusion_model.blocks.0.attn_long.weight", GGML_TYPE_Q4_0},
                             {"vae.decoder.conv.weight", GGML_TYPE_F16},
                             {"cond_stage_model.embedding_table", none},
                             {"model.diffusion_model.narrow.weight", none},
                         }));
    // The marks survive a rebuild (a new source) with the stored settings.
    write_weights(dir.file("n.safetensors"), {"vae_x.weight"}, 32);
    ASSERT_TRUE(loader.add_file(dir.file("n.safetensors"), ""));
    EXPECT_EQ(loader.catalog().at("vae_x.weight").target_type, GGML_TYPE_F16);
    EXPECT_EQ(loader.catalog().at("vae.decoder.conv.weight").target_type, GGML_TYPE_F16);

    // Statistics count stored types, per component by name.
    EXPECT_EQ(loader.get_wtype_stat(), (std::map<ggml_type, int>{{GGML_TYPE_F32, 8}}));
    EXPECT_EQ(loader.get_diffusion_model_wtype_stat(), (std::map<ggml_type, int>{{GGML_TYPE_F32, 5}}));
    EXPECT_EQ(loader.get_vae_wtype_stat(), (std::map<ggml_type, int>{{GGML_TYPE_F32, 1}}));
    EXPECT_EQ(loader.get_conditioner_wtype_stat(), (std::map<ggml_type, int>{{GGML_TYPE_F32, 1}}));
}

TEST(ModelLoaderSources, FilesForAnotherDiffusionNetworkTakeTheirOwnPrefix) {
    // A high-noise expert or unconditional model cut out of a whole checkpoint keeps the main
    // network's prefix; its weights belong under the file's own prefix, not under both.
    TempDir dir;
    const std::string cut = dir.file("cut.safetensors"), bare = dir.file("bare.safetensors");
    write_weights(cut, {"model.diffusion_model.blocks.0.w"});
    write_weights(bare, {"blocks.0.w"});
    const struct {
        const char* file;
        const char* prefix;
        const char* name;
    } cases[] = {
        {"cut", "model.high_noise_diffusion_model.", "model.high_noise_diffusion_model.blocks.0.w"},
        {"cut", "model.diffusion_model.uncond.", "model.diffusion_model.uncond.blocks.0.w"},
        {"cut", "model.diffusion_model.", "model.diffusion_model.blocks.0.w"},
        {"cut", "vae.", "vae.model.diffusion_model.blocks.0.w"},
        {"bare", "model.high_noise_diffusion_model.", "model.high_noise_diffusion_model.blocks.0.w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " under " + c.prefix);
        ModelLoader loader;
        ASSERT_TRUE(loader.add_file(std::string(c.file) == "cut" ? cut : bare, c.prefix));
        EXPECT_EQ(names_of(loader.catalog()), (std::vector<std::string>{c.name}));
    }
}
