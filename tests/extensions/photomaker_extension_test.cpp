// PhotoMaker's extension on the conditioner fixtures' reduced SDXL text encoders (full CLIP
// vocabulary; prompt embeddings 8 + 16 wide) and the reduced ID encoder of
// tools/fixtures/make_photomaker_fixtures.py (fusion 24 wide): the class-word prompts with the CLIP
// tokenizer, the merge-step table, the identity condition of both versions and its substitution
// by select_condition, the start-up decisions, and the table of refusals, each of which leaves the
// request without identity and its prompt as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "conditioning/clip_conditioner.h"
#include "conditioning/conditioner_test_util.h"
#include "core/runner_test_util.h"
#include "extensions/photomaker_extension.h"
#include "model/te/photomaker_fixture.h"

namespace {

using tavrin::Tensor;
using tavrin_test::LogCapture;

constexpr int kThreads = 2;

std::string pm_fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/extensions/photomaker/" + name;
}

const TokenizerConfig& no_overrides() {
    static const TokenizerConfig config(nullptr);
    return config;
}

using LoadedClip = cond_test::Loaded<FrozenCLIPEmbedderWithCustomWords>;

std::unique_ptr<LoadedClip> clip_conditioner(TavrinVersion version) {
    std::vector<std::pair<std::string, std::string>> files = {{"clip_l/model.safetensors", "te."}};
    if (is_sdxl_family(version)) {
        files.push_back({"clip_g/model.safetensors", "te.1."});
    }
    return std::make_unique<LoadedClip>(
        cond_test::open_files(files, version), [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto m) {
            return std::make_unique<FrozenCLIPEmbedderWithCustomWords>(backend, catalog,
                                                                       std::map<std::string, std::string>(), version, m,
                                                                       no_overrides(), cond_test::fixture_sizes());
        });
}

FrozenCLIPEmbedderWithCustomWords& sdxl() {
    static std::unique_ptr<LoadedClip> loaded = clip_conditioner(VERSION_SDXL);
    return *loaded->conditioner;
}

// Any conditioner of another class (SD3, Flux, ...).
class OtherConditioner : public Conditioner {
public:
    TavrinCondition get_learned_condition(int, const ConditionerParams&) override { return {}; }
};

// The PhotoMaker file read under "pmid." and an extension initialised on it, its weights loaded.
struct PmSetup {
    explicit PmSetup(const std::string& path, const std::string& configured_path = "") {
        EXPECT_TRUE(files.add(path, "pmid.", VERSION_SDXL));
        tavrin_ctx_params_init(&params);
        model_path = configured_path.empty() ? path : configured_path;
        params.photo_maker_path = model_path.c_str();
        ctx.model_config = &params;
        ctx.version = VERSION_SDXL;
        ctx.tensor_storage_map = &files.catalog;
        ctx.photomaker_weights_loaded = true;
        ctx.n_threads = kThreads;
        ctx.ensure_backends = [](TavrinBackendModule) { return true; };
        ctx.get_runtime_backend = [this](TavrinBackendModule) { return cpu.get(); };
        ctx.get_params_backend = [this](TavrinBackendModule) { return cpu.get(); };
    }
    bool init() {
        if (!ext.init(ctx)) {
            return false;
        }
        std::map<std::string, ggml_tensor*> tensors;
        ext.get_param_tensors(tensors);
        if (!tensors.empty()) {
            ext.runner()->set_weight_manager(weights);  // the engine's model manager in the engine
            te_test::place_and_load(*weights, cpu.get(), files, tensors);
        }
        return true;
    }

    ggml_backend_ptr cpu = cpu_backend();
    te_test::ModelFiles files;
    tavrin_ctx_params_t params{};
    std::string model_path;
    GenerationExtensionInitContext ctx;
    std::shared_ptr<tavrin::StaticResidencyManager> weights = std::make_shared<tavrin::StaticResidencyManager>();
    PhotoMakerExtension ext{photomaker_test::config_of(pm_fixture(""))};
};

PmSetup& v1() {
    static PmSetup s(pm_fixture("photomaker-v1.bin"));
    static const bool ok = s.init();
    EXPECT_TRUE(ok);
    return s;
}

PmSetup& v2() {
    static PmSetup s(pm_fixture("photomaker-v2.bin"));
    static const bool ok = s.init();
    EXPECT_TRUE(ok);
    return s;
}

// An 8-bit image of the given channel count with a smooth pattern.
struct Image {
    Image(uint32_t w, uint32_t h, uint32_t c, int seed = 0) : bytes((size_t)w * h * c) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = (uint8_t)((i * 7 + (size_t)seed * 31 + i / (w * c) * 3) % 256);
        }
        image = {w, h, c, bytes.data()};
    }
    std::vector<uint8_t> bytes;
    tavrin_image_t image;
};

// One request's inputs for prepare.
struct Request {
    Request(Conditioner* conditioner, const std::string& prompt, std::vector<tavrin_image_t> id_images,
            const std::string& embeds = "")
        : images(std::move(id_images)), embeds_path(embeds) {
        cp.text = prompt;
        cp.width = 1024;
        cp.height = 1024;
        pm.id_images = images.empty() ? nullptr : images.data();
        pm.id_images_count = (int)images.size();
        pm.id_embed_path = embeds_path.empty() ? nullptr : embeds_path.c_str();
        pm.style_strength = 20.0f;
        ctx.conditioner = conditioner;
        ctx.condition_params = &cp;
        ctx.pm_params = &pm;
        ctx.pulid_params = &pulid;
        ctx.n_threads = kThreads;
        ctx.sample_steps = 30;
    }
    std::vector<tavrin_image_t> images;
    std::string embeds_path;
    ConditionerParams cp;
    tavrin_pm_params_t pm{};
    tavrin_pulid_params_t pulid{};
    GenerationExtensionPrepareContext ctx;
};

// A tensor file (int32 n_dims, name length, type 0, extents, name, F32 data).
std::string write_embeds(const std::string& path, const std::vector<int32_t>& ne, std::vector<float> values) {
    std::ofstream out(path, std::ios::binary);
    const int32_t header[3] = {(int32_t)ne.size(), 1, 0};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(ne.data()), (std::streamsize)(ne.size() * sizeof(int32_t)));
    out.write("e", 1);
    out.write(reinterpret_cast<const char*>(values.data()), (std::streamsize)(values.size() * sizeof(float)));
    return path;
}

std::vector<int> true_positions(const std::vector<bool>& mask) {
    std::vector<int> out;
    for (size_t j = 0; j < mask.size(); ++j) {
        if (mask[j]) {
            out.push_back((int)j);
        }
    }
    return out;
}

int single_id(const std::string& word) {
    int id = -1;
    EXPECT_TRUE(photomaker::trigger_id(sdxl(), word, id)) << word;
    return id;
}

TEST(PhotoMakerPrompt, ClassWordRepeatedMaskedAndTriggerRemovedWithTheClipTokenizer) {
    const int trigger = single_id("img");
    struct Case {
        const char* prompt;
        int class_tokens;
        std::vector<int> mask;
        const char* class_word;  // the word at every masked position
        const char* rewritten;
    };
    const Case cases[] = {
        {"a photo of a man img", 2, {5, 6}, "man", "a photo of a man"},              // version 1, two images
        {"a photo of a man img", 4, {5, 6, 7, 8}, "man", "a photo of a man"},        // version 2, two images
        {"img man", 2, {}, nullptr, "man"},                                          // nothing before the trigger
        {"a man img and a woman img", 2, {6, 7}, "woman", "a man and a woman img"},  // the last run is marked
        {"(a photo:1.2) of a man img", 3, {5, 6, 7}, "man", "a photo of a man"},     // weights parsed, not kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        photomaker::ClassTokenPrompt p;
        ASSERT_TRUE(photomaker::expand_class_tokens(sdxl(), c.prompt, trigger, c.class_tokens, p));
        ASSERT_EQ(p.ids.size(), 77u);
        ASSERT_EQ(p.mask.size(), 77u);
        EXPECT_EQ(p.ids[0], sdxl().tokenizer->bos_id);
        EXPECT_EQ(std::count(p.ids.begin(), p.ids.end(), trigger), 0);
        EXPECT_EQ(true_positions(p.mask), c.mask);
        if (c.class_word != nullptr) {
            const int word = single_id(c.class_word);
            for (int j : c.mask) {
                EXPECT_EQ(p.ids[(size_t)j], word) << j;
            }
            EXPECT_NE(p.ids[(size_t)c.mask.back() + 1], word);  // exactly the run
        }
        std::string rewritten;
        ASSERT_TRUE(photomaker::remove_trigger_word(sdxl(), c.prompt, "img", rewritten));
        EXPECT_EQ(rewritten, c.rewritten);
    }
    // Attention weights follow the class word into its copies.
    photomaker::ClassTokenPrompt weighted;
    ASSERT_TRUE(photomaker::expand_class_tokens(sdxl(), "a (man:1.5) img", trigger, 3, weighted));
    EXPECT_EQ(true_positions(weighted.mask), (std::vector<int>{2, 3, 4}));
    for (int j : {2, 3, 4}) {
        EXPECT_FLOAT_EQ(weighted.weights[(size_t)j], 1.5f);
    }
    // Without the trigger word nothing is marked, and the rewrite refuses.
    std::string out;
    EXPECT_FALSE(photomaker::remove_trigger_word(sdxl(), "a photo of a man", "img", out));
    int id = 0;
    EXPECT_FALSE(photomaker::trigger_id(sdxl(), "photographer's", id));  // several tokens
}

TEST(PhotoMakerMergeStep, StyleStrengthPercentOfTheStepsClamped) {
    struct Case {
        float strength;
        int steps;
        int merge;
    };
    const Case cases[] = {
        {20.0f, 30, 6},         {0.0f, 30, 0},  {100.0f, 30, 30}, {50.0f, 7, 3},
        {150.0f, 30, 30},       {-5.0f, 30, 0}, {-1e9f, 30, 0},   {std::numeric_limits<float>::infinity(), 30, 30},
        {std::nanf(""), 30, 6},  // the request default, 20
        {20.0f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.strength) + " % of " + std::to_string(c.steps));
        EXPECT_EQ(photomaker::merge_step(c.strength, c.steps), c.merge);
    }
}

// The identity condition against the conditioner's own encoding of the class-expanded prompt:
// every row outside the class run and the pooled vector are that encoding's; the class rows are
// replaced.
void expect_identity_condition(PhotoMakerExtension& ext, const std::string& expanded, std::vector<int> class_rows) {
    ConditionerParams plain;
    plain.text = expanded;
    plain.width = 1024;
    plain.height = 1024;
    const TavrinCondition want = sdxl().get_learned_condition(kThreads, plain);
    const TavrinCondition& got = ext.id_condition();
    ASSERT_EQ(got.c_crossattn.numel(), want.c_crossattn.numel());
    EXPECT_EQ(got.c_vector.values(), want.c_vector.values());
    const int64_t C = got.c_crossattn.shape()[0];
    ASSERT_EQ(C, 24);
    for (int64_t j = 0; j < 77; ++j) {
        const bool cls = std::find(class_rows.begin(), class_rows.end(), (int)j) != class_rows.end();
        double diff = 0.0;
        for (int64_t k = 0; k < C; ++k) {
            diff += std::fabs(got.c_crossattn.values()[(size_t)(j * C + k)] -
                              want.c_crossattn.values()[(size_t)(j * C + k)]);
        }
        if (cls) {
            EXPECT_GT(diff, 1e-3) << "class row " << j << " was not fused";
        } else {
            EXPECT_LT(diff, 1e-5) << "row " << j;
        }
    }
}

TEST(PhotoMakerExtension, PreparesTheIdentityConditionOfBothVersionsAndSubstitutesItAfterTheMergeStep) {
    Image a(64, 48, 3, 1), b(40, 90, 3, 2);
    {
        PmSetup& s = v1();
        ASSERT_EQ(s.ext.version(), 0);
        Request r(&sdxl(), "a photo of a man img", {a.image, b.image});
        ASSERT_TRUE(s.ext.prepare(r.ctx));
        EXPECT_EQ(r.cp.text, "a photo of a man");  // the engine conditions on this next
        EXPECT_EQ(s.ext.start_merge_step(), 6);    // 20 % of 30 steps
        expect_identity_condition(s.ext, "a photo of a man man", {5, 6});

        // The identity condition from step 7 on; the given condition before and after a reset.
        TavrinCondition positive;
        for (int step = 1; step <= 30; ++step) {
            const TavrinCondition* want = step > 6 ? &s.ext.id_condition() : &positive;
            EXPECT_EQ(s.ext.select_condition(step, &positive), want) << step;
            EXPECT_EQ(s.ext.select_condition(-step, &positive), want) << "extra evaluation of step " << step;
        }
        s.ext.reset();
        EXPECT_TRUE(s.ext.id_condition().empty());
        EXPECT_EQ(s.ext.select_condition(20, &positive), &positive);

        // Style strength 0: every step above 0.
        r.cp.text = "a photo of a man img";
        r.pm.style_strength = 0.0f;
        ASSERT_TRUE(s.ext.prepare(r.ctx));
        EXPECT_EQ(s.ext.select_condition(0, &positive), &positive);
        EXPECT_EQ(s.ext.select_condition(1, &positive), &s.ext.id_condition());
        s.ext.reset();
    }
    {
        PmSetup& s = v2();
        ASSERT_EQ(s.ext.version(), 1);
        Request r(&sdxl(), "a photo of a man img", {a.image, b.image}, pm_fixture("id_embeds.bin"));
        ASSERT_TRUE(s.ext.prepare(r.ctx));
        EXPECT_EQ(r.cp.text, "a photo of a man");
        expect_identity_condition(s.ext, "a photo of a man man man man", {5, 6, 7, 8});
        s.ext.reset();
    }
}

TEST(PhotoMakerExtension, RefusesRequestsItCannotServeAndLeavesThemWithoutIdentity) {
    tavrin_test::TempDir dir("photomaker_ext");
    std::unique_ptr<LoadedClip> sd1 = clip_conditioner(VERSION_SD1);
    OtherConditioner other;
    Image rgb(64, 48, 3), rgb2(50, 50, 3, 5), rgb3(30, 70, 3, 9), five(32, 32, 5), none(32, 32, 0);
    Image grey(64, 48, 1), grey_alpha(48, 64, 2), rgba(70, 30, 4);
    std::vector<float> sixteen(16 * 2, 0.25f);
    std::vector<float> with_nan = sixteen;
    with_nan[7] = std::nanf("");
    const std::string wide = write_embeds(dir.file("wide.bin"), {17, 2}, std::vector<float>(34, 0.1f));
    const std::string rank3 = write_embeds(dir.file("rank3.bin"), {16, 2, 1}, sixteen);
    const std::string nan_file = write_embeds(dir.file("nan.bin"), {16, 2}, with_nan);
    const std::string truncated = dir.file("truncated.bin");
    {
        std::ofstream out(truncated, std::ios::binary);
        const int32_t header[5] = {2, 0, 0, 16, 2};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        out.write("abc", 3);
    }
    const std::string two = pm_fixture("id_embeds.bin");  // [16, 2]
    const std::string no_valid = "Provided PhotoMaker images, but NO valid ID embeds file for PM v2";
    struct Case {
        const char* what;
        PmSetup* setup;
        Conditioner* conditioner;
        std::string prompt;
        std::vector<tavrin_image_t> images;
        std::string embeds;
        std::string warning;  // a warning fragment; empty: the request gets its identity
    };
    const Case cases[] = {
        {"no ID images", &v1(), &sdxl(), "a man img", {}, "", "Provided PhotoMaker model file, but NO input ID images"},
        {"an SD 1.x conditioner",
         &v1(),
         &sd1->conditioner.operator*(),
         "a man img",
         {rgb.image},
         "",
         "PhotoMaker needs a prompt embedding 24 wide (SDXL text encoders); this conditioner's is 8"},
        {"an SD3 or Flux conditioner",
         &v1(),
         &other,
         "a man img",
         {rgb.image},
         "",
         "PhotoMaker requires FrozenCLIPEmbedderWithCustomWords conditioner"},
        {"a five-channel image", &v1(), &sdxl(), "a man img", {rgb.image, five.image}, "", "needs 1 to 4 channels"},
        {"an image without channels", &v1(), &sdxl(), "a man img", {none.image}, "", "needs 1 to 4 channels"},
        {"the trigger word first",
         &v1(),
         &sdxl(),
         "img man",
         {rgb.image},
         "",
         "PhotoMaker trigger word 'img' was not found in prompt"},
        {"no trigger word",
         &v1(),
         &sdxl(),
         "a photo of a man",
         {rgb.image},
         "",
         "PhotoMaker trigger word 'img' was not found in prompt"},
        {"grey, grey and alpha, RGBA images",
         &v1(),
         &sdxl(),
         "a man img",
         {grey.image, grey_alpha.image, rgba.image},
         "",
         ""},
        {"v2 without an embedding file", &v2(), &sdxl(), "a man img", {rgb.image, rgb2.image}, "", no_valid},
        {"v2 embeddings of another width",
         &v2(),
         &sdxl(),
         "a man img",
         {rgb.image, rgb2.image},
         wide,
         "PhotoMaker ID embeds must be [16, N]; '" + wide + "' holds [17, 2]"},
        {"v2 embeddings of rank 3", &v2(), &sdxl(), "a man img", {rgb.image, rgb2.image}, rank3, "holds [16, 2, 1]"},
        {"v2 three images, two embeddings",
         &v2(),
         &sdxl(),
         "a man img",
         {rgb.image, rgb2.image, rgb3.image},
         two,
         "PhotoMaker image count (3) does NOT match ID embeds (2). You should run face_detect again."},
        {"v2 embeddings with NaN",
         &v2(),
         &sdxl(),
         "a man img",
         {rgb.image, rgb2.image},
         nan_file,
         "hold values that are not finite"},
        {"v2 truncated embedding file", &v2(), &sdxl(), "a man img", {rgb.image, rgb2.image}, truncated, no_valid},
        {"v2 embedding file missing",
         &v2(),
         &sdxl(),
         "a man img",
         {rgb.image, rgb2.image},
         dir.file("absent.bin"),
         no_valid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Request r(c.conditioner, c.prompt, c.images, c.embeds);
        const bool ok = c.setup->ext.prepare(r.ctx);
        TavrinCondition positive;
        if (c.warning.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_FALSE(c.setup->ext.id_condition().empty());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.warning)) << c.warning;
            EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "Turn off PhotoMaker for this request"));
            EXPECT_EQ(r.cp.text, c.prompt);  // the prompt stays as the request gave it
            EXPECT_TRUE(c.setup->ext.id_condition().empty());
            for (int step = 0; step <= 30; ++step) {
                ASSERT_EQ(c.setup->ext.select_condition(step, &positive), &positive);
            }
        }
        c.setup->ext.reset();
    }
}

TEST(PhotoMakerExtension, StartUpReadsTheVersionFromTheWeightsAndAddsItsLoraAndIgnoredPrefix) {
    tavrin_test::TempDir dir("photomaker_init");
    // "v2" only in a directory name, and a version 2 file without "v2" in its path.
    std::filesystem::create_directories(dir.file("models-v2"));
    const std::string v1_path = dir.file("models-v2/photomaker.bin");
    const std::string v2_path = dir.file("pm-second.bin");
    std::filesystem::copy_file(pm_fixture("photomaker-v1.bin"), v1_path);
    std::filesystem::copy_file(pm_fixture("photomaker-v2.bin"), v2_path);
    for (const auto& [path, version] : {std::pair{v1_path, 0}, std::pair{v2_path, 1}}) {
        SCOPED_TRACE(path);
        PmSetup s(path);
        LogCapture log;
        ASSERT_TRUE(s.ext.init(s.ctx));
        EXPECT_TRUE(s.ext.enabled());
        EXPECT_EQ(s.ext.version(), version);
        EXPECT_EQ(log.has(TAVRIN_LOG_INFO, "using PhotoMaker Version 2"), version == 1);
        EXPECT_EQ(s.ext.model_component(), COMPONENT_PHOTOMAKER);
        std::map<std::string, ggml_tensor*> tensors;
        s.ext.get_param_tensors(tensors);
        EXPECT_EQ(tensors.count("pmid.fuse_module.layer_norm.weight"), 1u);
        EXPECT_EQ(tensors.count("pmid.qformer_perceiver.token_norm.weight"), (size_t)version);

        std::vector<ModelManager::LoraSpec> loras(1);  // the request's own LoRA stays first
        s.ext.add_loras(loras);
        ASSERT_EQ(loras.size(), 2u);
        const ModelManager::LoraSpec& lora = loras[1];
        EXPECT_EQ(lora.path, path);
        EXPECT_EQ(lora.multiplier, 1.0f);
        EXPECT_FALSE(lora.is_high_noise);
        EXPECT_EQ(lora.tensor_prefix, "lora.model");
        EXPECT_TRUE(lora.required);
        EXPECT_EQ(lora.file_id, 0u);
        EXPECT_EQ(lora.revision, 0u);
        std::set<std::string> prefixes;
        s.ext.add_ignored_tensor_prefixes(prefixes);
        EXPECT_EQ(prefixes, std::set<std::string>{"pmid.unet."});
    }

    // Stays disabled (and adds nothing) without a path or without the indexed file.
    PmSetup unused(pm_fixture("photomaker-v1.bin"));
    unused.params.photo_maker_path = "";
    ASSERT_TRUE(unused.ext.init(unused.ctx));
    EXPECT_FALSE(unused.ext.enabled());
    PmSetup unloaded(pm_fixture("photomaker-v1.bin"));
    unloaded.ctx.photomaker_weights_loaded = false;
    ASSERT_TRUE(unloaded.ext.init(unloaded.ctx));
    EXPECT_FALSE(unloaded.ext.enabled());
    std::vector<ModelManager::LoraSpec> loras;
    std::set<std::string> prefixes;
    unloaded.ext.add_loras(loras);
    unloaded.ext.add_ignored_tensor_prefixes(prefixes);
    EXPECT_TRUE(loras.empty());
    EXPECT_TRUE(prefixes.empty());
    Request r(&sdxl(), "a man img", {});
    EXPECT_FALSE(unloaded.ext.prepare(r.ctx));

    // Backends that cannot be had, and a file without the ID encoder's weights, fail the build.
    PmSetup no_backend(pm_fixture("photomaker-v1.bin"));
    no_backend.ctx.ensure_backends = [](TavrinBackendModule) { return false; };
    EXPECT_FALSE(no_backend.ext.init(no_backend.ctx));
    PmSetup not_photomaker(cond_test::fixture("clip_l/model.safetensors"));
    LogCapture log;
    EXPECT_FALSE(not_photomaker.ext.init(not_photomaker.ctx));
    EXPECT_FALSE(not_photomaker.ext.enabled());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "no ID encoder weight 'pmid."));
}

}  // namespace
