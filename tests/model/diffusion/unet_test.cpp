// The UNet families against diffusers (UNet2DConditionModel in the SD 1.x, 2.x and SDXL layouts,
// UNetSpatioTemporalConditionModel, UNetMotionModel with a MotionAdapter) on tiny random networks
// in both file layouts; the version presets and weight overrides of the configuration probe; the
// block layouts per version; inputs refused before a graph is built.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-cpp.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/unet.h"
#include "common/log_capture.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

// Tests the UNet code on three levels: whole networks evaluated against stored outputs, the
// configuration derived from tensor names and shapes, and the parameter names the block tree
// declares. Numeric cases go through network(), which writes, loads and caches a runner, then
// input(), which reads the case's tensors, then compute(). The probe and layout tests evaluate no
// graph; they pass catalogs that are empty, hand-made or read from a written file to
// probe_unet_config() and UnetModelBlock::init(). Runners and fixture files sit in function
// statics for the life of the program, so the numeric and refusal tests share the same runners.
const std::string kPrefix = "model.diffusion_model";

// Member order matters: destruction runs in reverse, so the runner goes first, then the weights
// whose manager it was given, and last the folder holding the files they were loaded from.
struct LoadedUNet {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<UNetModelRunner> runner;
};

// The network of a case, built once per test program: sd1 / sdxl / svd alone, "motion" = the SD
// 1.x single file plus the motion modules, "sd1_ip" = the SD 1.x single file plus IP-Adapter
// projections.
LoadedUNet& network(const std::string& net, const std::string& layout) {
    // Entries are held by pointer and never erased, so a returned reference stays valid while
    // later calls add other networks. The key joins name and layout, e.g. "sd1.single".
    static std::map<std::string, std::unique_ptr<LoadedUNet>> cache;
    auto& slot = cache[net + "." + layout];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<LoadedUNet>();
    LoadedUNet& n = *slot;
    // Names not listed here, "sd1", "motion" and "sd1_ip" among them, fall through to SD 1.x.
    TavrinVersion version = net == "sdxl"  ? VERSION_SDXL
                            : net == "svd" ? VERSION_SVD
                            : net == "sd2" ? VERSION_SD2
                                           : VERSION_SD1;
    // The add-on networks need the SD 1.x weights as a first source, and those are written in the
    // single-file layout even when the motion modules come in the diffusers one. Both sources must
    // be added before convert(), because the runner is built from the one catalog that results.
    if (net == "motion" || net == "sd1_ip") {
        auto base = test::write_network(n.dir, "sd1", "single");
        EXPECT_TRUE(n.weights.add_source(base.first, base.second));
    }
    auto files = test::write_network(n.dir, net, net == "sd1_ip" ? "single" : layout);
    EXPECT_TRUE(n.weights.add_source(files.first, files.second));
    n.weights.convert(version);
    n.runner = std::make_unique<UNetModelRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix, version,
                                                 n.weights.manager);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function must
    // return a reference. After a failure the entry stays cached, and later cases get the same
    // runner.
    EXPECT_TRUE(n.runner->init_ok());
    n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    return n;
}

// Opens each fixture file on first use and keeps it, so the reference stays valid for the rest of
// the program.
const FixtureFile& io(const std::string& net) {
    static std::map<std::string, std::unique_ptr<FixtureFile>> files;
    auto& f = files[net];
    if (!f) {
        f = std::make_unique<FixtureFile>("model/diffusion/" + net + ".io.safetensors");
    }
    return *f;
}

// Reads the fixture key "<case>:<name>", e.g. "plain:x". A missing key gives an empty tensor
// instead of a failure; callers rely on that to recognise optional inputs and the end of the
// control list.
tavrin::Tensor<float> input(const std::string& net, const std::string& c, const std::string& name) {
    const FixtureFile& f = io(net);
    return f.has(c + ":" + name) ? host_tensor(f.get(c + ":" + name)) : tavrin::Tensor<float>();
}

struct NumericsCase {
    const char* net;     // the network (and its io file, but for "sd1_ip": sd1's)
    const char* layout;  // "single" or "diffusers"
    const char* c;       // the case's inputs
    const char* want;    // the reference output key
};

// Normalised squared error allowed against diffusers' float32 output. The convolutions multiply in
// half precision (their input columns are converted to F16), which puts the error near 1e-6.
constexpr double kTolerance = 1e-5;

// Input keys carry no layout while the wanted keys start with it: both sd1 "plain" rows read
// "plain:x", but compare with "single.plain:out" and "diffusers.plain:out" respectively.
const NumericsCase kNumerics[] = {
    {"sd1", "single", "plain", "single.plain:out"},
    {"sd1", "diffusers", "plain", "diffusers.plain:out"},
    {"sd1", "single", "controls", "single.controls:out"},
    {"sd1", "diffusers", "controls", "diffusers.controls:out"},
    {"sd1_ip", "single", "ip", "single.ip:out"},
    {"sd2", "single", "plain", "single.plain:out"},
    {"sd2", "diffusers", "plain", "diffusers.plain:out"},
    {"sdxl", "single", "plain", "single.plain:out"},
    {"sdxl", "diffusers", "plain", "diffusers.plain:out"},
    {"svd", "single", "plain", "single.plain:out"},
    {"svd", "diffusers", "plain", "diffusers.plain:out"},
    {"motion", "single", "plain", "single.plain:out"},
    {"motion", "diffusers", "plain", "diffusers.plain:out"},
    // One frame: the motion modules stay out and the network is the plain SD 1.x UNet.
    {"motion", "single", "one_frame", "single.one_frame:out"},
};

TEST(UNetNumerics, MatchesDiffusersInBothLayouts) {
    for (const NumericsCase& k : kNumerics) {
        SCOPED_TRACE(std::string(k.net) + " " + k.layout + " " + k.c);
        LoadedUNet& n = network(k.net, k.layout);
        // Two kinds of case read the SD 1.x fixture file while running another network: the
        // IP-Adapter case, and the one-frame motion case, whose expected output is thereby an SD
        // 1.x one. The runner above is still chosen by k.net.
        const std::string data = std::string(k.net) == "sd1_ip" || std::string(k.c) == "one_frame" ? "sd1" : k.net;
        std::vector<tavrin::Tensor<float>> controls;
        // Collects control0, control1 and so on until the first missing index, so the stored
        // numbers must have no gap. A case without controls leaves the vector empty, which becomes
        // a null pointer below.
        for (int i = 0;; ++i) {
            tavrin::Tensor<float> t = input(data, k.c, "control" + std::to_string(i));
            if (t.empty()) {
                break;
            }
            controls.push_back(std::move(t));
        }
        const tavrin::Tensor<float> strength = input(data, k.c, "strength");
        // One stored scalar serves as both the control and the IP-Adapter strength; a case that
        // stores none runs at 1.0.
        const float s = strength.empty() ? 1.0f : strength.values()[0];
        const tavrin::Tensor<float> x = input(data, k.c, "x");
        const tavrin::Tensor<float> ip = input(data, k.c, "ip_tokens");

        // The extra and the parameters hold pointers to tensors local to this loop body, so those
        // must stay alive and unmoved until compute() returns. Absent optional inputs are passed
        // as null, not as pointers to empty tensors.
        UNetExtra extra;
        extra.controls = controls.empty() ? nullptr : &controls;
        extra.control_strength = s;
        extra.ip_adapter_tokens = ip.empty() ? nullptr : &ip;
        extra.ip_adapter_strength = s;
        const tavrin::Tensor<float> t = input(data, k.c, "t"), ctx = input(data, k.c, "context"),
                                    y = input(data, k.c, "y");
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &ctx;
        p.y = y.empty() ? nullptr : &y;
        p.extra = extra;
        const tavrin::Tensor<float> out = n.runner->compute(2, p);
        const test::FixtureTensor want = io(data).get(k.want);
        // compute() returns an empty tensor for inputs it refuses, so a refusal stops here on the
        // shape, before the values are compared. ASSERT leaves the whole test, so the remaining
        // cases do not run.
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        EXPECT_LT(a.nmse, kTolerance) << "max abs " << a.max_abs;
    }
}

// The tiny SD 1.x, 2.x and SDXL checkpoints of the end-to-end references (tools/models) load
// through the loader into a runner that finds every weight and evaluates one step. SD 2.x and
// SDXL there use heads of 8, which no stored shape shows: those layers fall back to one head, so
// only the SD 1.x network (8 heads, as the preset) computes diffusers' function.
TEST(UNetReferenceModels, LoadAndEvaluate) {
    struct Case {
        const char* model;
        TavrinVersion version;
        int64_t latent;
    } cases[] = {{"sd1", VERSION_SD1, 8}, {"sd2", VERSION_SD2, 8}, {"sdxl", VERSION_SDXL, 8}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.model);
        // Folder, weights and runner are built anew for each model and released at the end of the
        // iteration, unlike the cached ones of network().
        test::TempFolder dir;
        const std::string file = dir.path(std::string(k.model) + ".safetensors");
        test::write_random_model(
            std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/models/" + k.model + ".manifest.json.gz", file,
            kPrefix + ".");
        test::NetworkWeights w;
        ASSERT_TRUE(w.add_source(file, ""));
        w.convert(k.version);
        UNetModelRunner runner(test::cpu_backend(), w.catalog(), kPrefix, k.version, w.manager);
        ASSERT_TRUE(runner.init_ok());
        w.fill(runner, kPrefix, test::cpu_backend());
        const UNetConfig& c = runner.config;
        // Shapes are in ggml order: width, height, channels, batch for the latent, and width,
        // tokens, batch for the context. The batch of 2 must agree across all inputs, and the
        // context width comes from the probed configuration, so it follows whatever the file
        // stores.
        tavrin::Tensor<float> x({k.latent, k.latent, 4, 2}), t({2}), ctx({c.context_dim, 5, 2});
        tavrin::Tensor<float> y;
        // The vector is given only to a network with a label embedding; one without it refuses a
        // vector, as the refusal cases below check. Otherwise y stays empty.
        if (c.has_label_emb) {
            y = tavrin::Tensor<float>({c.adm_in_channels, 2});
        }
        // A sine gives repeatable, varied values within [-1, 1] without a random generator: 0,
        // then about 0.36, then about 0.67.
        for (size_t i = 0; i < x.values().size(); ++i) {
            x.values()[i] = std::sin(0.37f * (float)i);
        }
        t.values() = {999.0f, 10.0f};
        // The positional form of the call: after the context come the concat latent (none), the
        // vector, the frame count (-1: not given), and empty controls and IP-Adapter tokens, each
        // followed by its strength.
        const tavrin::Tensor<float> out = runner.compute(2, x, t, ctx, {}, y, -1, {}, 0.0f, {}, 0.0f);
        // The output can be compared with the input's shape because these networks take and return
        // 4 channels. With random weights there is no reference here, so the values are only
        // required to be finite.
        ASSERT_EQ(out.shape(), x.shape());
        for (float v : out.values()) {
            ASSERT_TRUE(std::isfinite(v));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Configuration probe

TensorStorage record(const std::string& name, std::vector<int64_t> ne) {
    // Builds a catalog entry without data: name, type and extents in ggml order, the reverse of
    // torch's. n_dims is the length of the list, which is how a test states a tensor of the wrong
    // rank.
    TensorStorage ts;
    ts.name = name;
    ts.type = GGML_TYPE_F16;
    ts.n_dims = (int)ne.size();
    for (size_t i = 0; i < ne.size(); ++i) {
        ts.ne[i] = ne[i];
    }
    return ts;
}

// Entries are keyed by name, so a repeated name keeps the last record. The order in which the
// probe sees them is the map's, not the list's.
TensorStorageMap catalog_of(const std::vector<TensorStorage>& records) {
    TensorStorageMap m;
    for (const TensorStorage& ts : records) {
        m[ts.name] = ts;
    }
    return m;
}

// In every row exactly one of heads and head_width is set and the other is -1: either the number
// of heads is fixed (8) or the width of each (64). The attention values are downsampling factors,
// not level numbers: level i has factor 2^i, so {4, 2} means levels 1 and 2 and leaves level 0
// without attention. The depth list may be longer than mult, as for the tiny networks.
struct PresetCase {
    TavrinVersion version;
    int in, context, heads, head_width;
    bool linear;
    std::vector<int> mult, attention, depth;
    int res_blocks;
    bool tiny;
    int adm;
};

TEST(UNetProbe, VersionPresetsWithoutWeights) {
    const PresetCase cases[] = {
        {VERSION_SD1, 4, 768, 8, -1, false, {1, 2, 4, 4}, {4, 2, 1}, {1, 1, 1, 1}, 2, false, 2816},
        {VERSION_SD1_INPAINT, 9, 768, 8, -1, false, {1, 2, 4, 4}, {4, 2, 1}, {1, 1, 1, 1}, 2, false, 2816},
        {VERSION_SD1_PIX2PIX, 8, 768, 8, -1, false, {1, 2, 4, 4}, {4, 2, 1}, {1, 1, 1, 1}, 2, false, 2816},
        {VERSION_SD1_TINY_UNET, 4, 768, 8, -1, false, {1, 2, 4}, {4, 2, 1}, {1, 1, 1, 1}, 1, true, 2816},
        {VERSION_SD2, 4, 1024, -1, 64, true, {1, 2, 4, 4}, {4, 2, 1}, {1, 1, 1, 1}, 2, false, 2816},
        {VERSION_SD2_INPAINT, 9, 1024, -1, 64, true, {1, 2, 4, 4}, {4, 2, 1}, {1, 1, 1, 1}, 2, false, 2816},
        {VERSION_SD2_TINY_UNET, 4, 1024, -1, 64, true, {1, 2, 4}, {4, 2, 1}, {1, 1, 1, 1}, 1, true, 2816},
        {VERSION_SDXS_512_DS, 4, 768, 8, -1, false, {1, 2, 4}, {4, 2}, {1, 1, 1, 1}, 1, true, 2816},
        {VERSION_SDXS_09, 4, 1024, -1, 64, true, {1, 2, 4}, {4, 2, 1}, {1, 1, 1, 1}, 1, true, 2816},
        {VERSION_SDXL, 4, 2048, -1, 64, true, {1, 2, 4}, {4, 2}, {1, 2, 10}, 2, false, 2816},
        {VERSION_SDXL_INPAINT, 9, 2048, -1, 64, true, {1, 2, 4}, {4, 2}, {1, 2, 10}, 2, false, 2816},
        {VERSION_SDXL_PIX2PIX, 8, 2048, -1, 64, true, {1, 2, 4}, {4, 2}, {1, 2, 10}, 2, false, 2816},
        {VERSION_SDXL_VEGA, 4, 2048, -1, 64, true, {1, 2, 4}, {4, 2}, {1, 1, 2}, 2, false, 2816},
        {VERSION_SDXL_SSD1B, 4, 2048, -1, 64, true, {1, 2, 4}, {4, 2}, {1, 2, 10}, 2, false, 2816},
        {VERSION_SVD, 8, 1024, -1, 64, true, {1, 2, 4, 4}, {4, 2, 1}, {1, 1, 1, 1}, 2, false, 768},
    };
    // With nothing in the catalog no weight can override a value, so each result is the preset of
    // the version alone.
    const TensorStorageMap empty;
    for (const PresetCase& k : cases) {
        SCOPED_TRACE(k.version);
        const UNetConfig c = probe_unet_config(empty, kPrefix, k.version);
        EXPECT_EQ(c.in_channels, k.in);
        EXPECT_EQ(c.out_channels, 4);
        EXPECT_EQ(c.context_dim, k.context);
        EXPECT_EQ(c.num_heads, k.heads);
        EXPECT_EQ(c.num_head_channels, k.head_width);
        EXPECT_EQ(c.use_linear_projection, k.linear);
        EXPECT_EQ(c.channel_mult, k.mult);
        EXPECT_EQ(c.attention_resolutions, k.attention);
        EXPECT_EQ(c.transformer_depth, k.depth);
        EXPECT_EQ(c.num_res_blocks, k.res_blocks);
        EXPECT_EQ(c.tiny_unet, k.tiny);
        EXPECT_EQ(c.adm_in_channels, k.adm);
        // These values are common to all the presets: the time embedding is four times the base
        // width, 4 * 320 = 1280, and motion modules are off until their weights are found.
        EXPECT_EQ(c.model_channels, 320);
        EXPECT_EQ(c.time_embed_dim, 1280);
        EXPECT_FALSE(c.has_motion_module);
    }
}

TEST(UNetProbe, WeightsOverrideThePresets) {
    const std::string p = kPrefix + ".";
    // Input convolution, then the time embedding overriding the widths it implies.
    UNetConfig c =
        probe_unet_config(catalog_of({record(p + "input_blocks.0.0.weight", {3, 3, 9, 320})}), kPrefix, VERSION_SD1);
    // The kernel's extents are width, height, in, out, so {3, 3, 9, 320} gives 9 input channels
    // instead of the preset 4, and a base width of 320 that implies a time embedding of 4 * 320 =
    // 1280.
    EXPECT_EQ(c.in_channels, 9);
    EXPECT_EQ(c.model_channels, 320);
    EXPECT_EQ(c.time_embed_dim, 1280);
    c = probe_unet_config(catalog_of({record(p + "input_blocks.0.0.weight", {3, 3, 9, 320}),
                                      record(p + "time_embed.0.weight", {256, 1024})}),
                          kPrefix, VERSION_SD1);
    // The linear weight {256, 1024} is input width, then output width. Both replace what the
    // convolution implied, so 256 wins over 320 and 1024 over 1280.
    EXPECT_EQ(c.model_channels, 256);
    EXPECT_EQ(c.time_embed_dim, 1024);

    // The first cross-attention key in catalog order gives the context width; a wrong rank is ignored.
    c = probe_unet_config(
        catalog_of({record(p + "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {1024}),
                    record(p + "input_blocks.2.1.transformer_blocks.0.attn2.to_k.weight", {1024, 320}),
                    record(p + "input_blocks.4.1.transformer_blocks.0.attn2.to_k.weight", {768, 640}),
                    record("other.input_blocks.1.1.attn2.to_k.weight", {512, 320})}),
        kPrefix, VERSION_SD1);
    // The key's first extent is the context width. The 768 of block 4 comes too late, and the 512
    // lies outside the prefix.
    EXPECT_EQ(c.context_dim, 1024);

    // Label embedding and output head.
    c = probe_unet_config(
        catalog_of({record(p + "label_emb.0.0.weight", {2560, 1536}), record(p + "out.2.weight", {3, 3, 320, 8})}),
        kPrefix, VERSION_SD1);
    // The label embedding maps 2560 to 1536, so it sets the vector width and also the time
    // embedding width, which it must match to be added to it. Its presence alone switches the
    // embedding on. The output channels are the last extent of the {3, 3, 320, 8} kernel.
    EXPECT_EQ(c.adm_in_channels, 2560);
    EXPECT_EQ(c.time_embed_dim, 1536);
    EXPECT_TRUE(c.has_label_emb);
    EXPECT_EQ(c.out_channels, 8);

    // Motion modules: the middle module is looked up only with the down-path one.
    const std::string down = "motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight";
    const std::string mid = "motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight";
    c = probe_unet_config(catalog_of({record(p + down, {320, 320})}), kPrefix, VERSION_SD1);
    EXPECT_TRUE(c.has_motion_module);
    EXPECT_FALSE(c.motion_module_mid_block);
    c = probe_unet_config(catalog_of({record(p + mid, {1280, 1280})}), kPrefix, VERSION_SD1);
    EXPECT_FALSE(c.has_motion_module);
    EXPECT_FALSE(c.motion_module_mid_block);

    // Claimed depths from 128 up are ignored (the blocks would be built); 127 is the largest kept.
    c = probe_unet_config(
        catalog_of({record(p + "input_blocks.1.1.transformer_blocks.999999.attn1.to_q.weight", {320, 320}),
                    record(p + "middle_block.1.transformer_blocks.128.attn1.to_q.weight", {1280, 1280}),
                    record(p + "output_blocks.3.1.transformer_blocks.127.attn1.to_q.weight", {640, 640})}),
        kPrefix, VERSION_SD1);
    // Depths are keyed by the path in front of "transformer_blocks", and the depth is the highest
    // index plus one: index 127 gives 128. A refused index leaves no entry at all, rather than a
    // clamped one.
    EXPECT_EQ(c.depths.count("input_blocks.1.1"), 0u);
    EXPECT_EQ(c.depths.count("middle_block.1"), 0u);
    ASSERT_EQ(c.depths.count("output_blocks.3.1"), 1u);
    EXPECT_EQ(c.depths.at("output_blocks.3.1"), 128);

    // An empty prefix looks up the bare names.
    c = probe_unet_config(catalog_of({record("input_blocks.0.0.weight", {3, 3, 8, 192})}), "", VERSION_SD1);
    EXPECT_EQ(c.in_channels, 8);
    EXPECT_EQ(c.model_channels, 192);
}

TEST(UNetProbe, LevelsAndDepthsComeFromTheWeights) {
    // The fixtures' SD 1.x network has three levels (32, 64, 64), attention on the first two; the
    // SDXL one two levels with depth 2 at the second and in the middle.
    test::TempFolder dir;
    // Multipliers are level widths over the first width: 32, 64, 64 gives {1, 2, 2}. Attention on
    // the first two levels gives the factors 1 and 2. The comparison is sensitive to order:
    // factors read from weights come out ascending, while the presets list them descending.
    struct Case {
        const char* net;
        TavrinVersion version;
        std::vector<int> mult, attention;
        int depth_last;
    } cases[] = {{"sd1", VERSION_SD1, {1, 2, 2}, {1, 2}, 1}, {"sdxl", VERSION_SDXL, {1, 2}, {2}, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.net);
        test::NetworkWeights w;
        auto files = test::write_network(dir, k.net, "single");
        ASSERT_TRUE(w.add_source(files.first, files.second));
        w.convert(k.version);
        const UNetConfig c = probe_unet_config(w.catalog(), kPrefix, k.version);
        EXPECT_EQ(c.channel_mult, k.mult);
        EXPECT_EQ(c.attention_resolutions, k.attention);
        EXPECT_EQ(c.transformer_depth.back(), k.depth_last);
        EXPECT_EQ(c.num_res_blocks, 2);
        EXPECT_TRUE(c.middle_attention);
    }
}

// ---------------------------------------------------------------------------------------------
// Block layouts of the full-size presets

std::map<std::string, ggml_tensor*> preset_parameters(TavrinVersion version) {
    // The returned map points to tensors inside these contexts, so a context freed on return would
    // leave every pointer dangling. They are kept until the program ends.
    static std::vector<ggml_context_ptr> contexts;  // metadata only, kept for the tensors' names
    const UNetConfig config = probe_unet_config(TensorStorageMap(), kPrefix, version);
    UnetModelBlock unet(config);
    // The last field is no_alloc: tensors get a header but no data, so a full-size network costs
    // little memory. The pool has room for 8192 headers, which bounds the number of parameters a
    // layout may declare.
    ggml_init_params params = {ggml_tensor_overhead() * 8192, nullptr, true};
    contexts.emplace_back(ggml_init(params));
    EXPECT_TRUE(unet.init(contexts.back().get(), TensorStorageMap(), ""));
    std::map<std::string, ggml_tensor*> tensors;
    unet.get_param_tensors(tensors, "");
    return tensors;
}

TEST(UNetLayout, BlocksOfEachVersion) {
    // Block numbers follow from the levels. SD 1.x has four levels of two residual blocks, so
    // inputs are 0 (convolution), 1-2, 3 (downsampling), and so on up to 11; outputs have three
    // per level, 0 to 11. The upsampler takes the next free place in its block: 2.1 where there is
    // no attention, 5.2 where attention holds place 1. The tiny networks keep this numbering with
    // gaps: input block 2 is missing, yet downsampling stays at 3.
    struct Case {
        TavrinVersion version;
        std::vector<std::string> present, absent;
    } cases[] = {
        {VERSION_SD1,
         {"output_blocks.2.1.conv.weight", "output_blocks.5.2.conv.weight", "output_blocks.8.2.conv.weight",
          "input_blocks.3.0.op.weight", "input_blocks.11.0.out_layers.3.weight", "middle_block.2.out_layers.3.weight",
          "output_blocks.11.1.proj_out.weight", "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight"},
         {"output_blocks.0.1.norm.weight", "input_blocks.10.1.norm.weight", "label_emb.0.0.weight",
          "output_blocks.11.2.conv.weight"}},
        {VERSION_SDXL,
         {"output_blocks.2.2.conv.weight", "output_blocks.5.2.conv.weight", "label_emb.0.2.weight",
          "input_blocks.7.1.transformer_blocks.9.ff.net.2.weight", "middle_block.1.transformer_blocks.9.norm3.weight",
          "input_blocks.4.1.transformer_blocks.1.attn1.to_q.weight"},
         {"input_blocks.1.1.norm.weight", "output_blocks.6.1.norm.weight",
          "input_blocks.7.1.transformer_blocks.10.norm1.weight"}},
        {VERSION_SD1_TINY_UNET,
         {"input_blocks.1.0.in_layers.2.weight", "input_blocks.3.0.op.weight", "input_blocks.4.1.norm.weight",
          "input_blocks.6.0.op.weight", "input_blocks.7.1.norm.weight", "output_blocks.2.1.conv.weight",
          "output_blocks.5.2.conv.weight", "output_blocks.7.1.norm.weight"},
         {"middle_block.0.in_layers.2.weight", "input_blocks.2.0.in_layers.2.weight",
          "output_blocks.2.0.in_layers.2.weight", "output_blocks.5.0.in_layers.2.weight",
          "output_blocks.8.0.in_layers.2.weight"}},
        {VERSION_SDXL_VEGA,
         {"middle_block.0.in_layers.2.weight", "input_blocks.7.1.transformer_blocks.1.norm1.weight"},
         {"middle_block.1.norm.weight", "middle_block.2.in_layers.2.weight",
          "input_blocks.7.1.transformer_blocks.2.norm1.weight"}},
        {VERSION_SDXL_SSD1B,
         {"input_blocks.7.1.transformer_blocks.3.norm1.weight", "output_blocks.0.1.transformer_blocks.3.norm1.weight",
          "output_blocks.2.1.transformer_blocks.9.norm1.weight", "output_blocks.3.1.transformer_blocks.1.norm1.weight"},
         {"input_blocks.7.1.transformer_blocks.4.norm1.weight", "output_blocks.4.1.transformer_blocks.1.norm1.weight",
          "middle_block.1.norm.weight"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        // The parameters come from an empty catalog under an empty prefix, so the names are bare
        // and depend only on the version. That includes SSD-1B, whose preset depths match SDXL's
        // while single blocks differ: 4 transformer blocks in input block 7, but 10 in output
        // block 2.
        const auto tensors = preset_parameters(k.version);
        for (const std::string& name : k.present) {
            EXPECT_EQ(tensors.count(name), 1u) << name;
        }
        for (const std::string& name : k.absent) {
            EXPECT_EQ(tensors.count(name), 0u) << name;
        }
    }
}

TEST(UNetLayout, StoredProjectionsDecideTheirKind) {
    // An SDXL network stored with 1x1-convolution projections, an SD 1.x one with linear ones.
    const std::string block = "input_blocks.4.1.";
    // Each row stores the opposite of its version's preset: SDXL defaults to linear projections
    // and SD 1.x to convolutions. The width 640 is that of the second level, 2 * 320.
    for (const auto& [version, ne] : std::vector<std::pair<TavrinVersion, std::vector<int64_t>>>{
             {VERSION_SDXL, {1, 1, 640, 640}}, {VERSION_SD1, {640, 640}}}) {
        UnetModelBlock unet(probe_unet_config(TensorStorageMap(), "", version));
        ggml_init_params params = {ggml_tensor_overhead() * 8192, nullptr, true};
        ggml_context_ptr ctx(ggml_init(params));
        // Only proj_out is recorded, and it is passed to init() and not to the probe, so the block
        // itself must take the kind from the stored rank and apply it to proj_in too. ggml_n_dims
        // drops trailing extents of 1 only, so {1, 1, 640, 640} still counts as four dimensions.
        ASSERT_TRUE(unet.init(ctx.get(), catalog_of({record(block + "proj_out.weight", ne)}), ""));
        std::map<std::string, ggml_tensor*> tensors;
        unet.get_param_tensors(tensors, "");
        EXPECT_EQ(ggml_n_dims(tensors.at(block + "proj_in.weight")), (int)ne.size());
        EXPECT_EQ(ggml_n_dims(tensors.at(block + "proj_out.weight")), (int)ne.size());
    }
}

// ---------------------------------------------------------------------------------------------
// Inputs refused before a graph is built

TEST(UNetInputs, RefusedWithAnError) {
    LoadedUNet& sd1 = network("sd1", "single");
    LoadedUNet& svd = network("svd", "single");
    LoadedUNet& motion = network("motion", "single");
    const tavrin::Tensor<float> x = input("sd1", "plain", "x"), t = input("sd1", "plain", "t"),
                                ctx = input("sd1", "plain", "context"), ctx1 = input("motion", "plain", "context");
    auto zeros = [](tavrin::Shape s) { return tavrin::Tensor<float>(std::move(s)); };
    std::vector<tavrin::Tensor<float>> controls;
    // Ten residuals fit this network: three levels of two residual blocks give 1 + 3 * 2 + 2
    // downsamplings = 9 input blocks, plus one for the middle. Dropping the last leaves the 9 that
    // the error message names.
    for (int i = 0; i < 10; ++i) {
        controls.push_back(input("sd1", "controls", "control" + std::to_string(i)));
    }
    std::vector<tavrin::Tensor<float>> short_controls(controls.begin(), controls.end() - 1);
    std::vector<tavrin::Tensor<float>> bad_control = controls;
    // Residual 4 belongs to the first block of the second level, where a 16x12 latent is 8x6 and
    // 64 channels wide. Only the 32 channels are wrong, so the check has to look at more than the
    // spatial size.
    bad_control[4] = zeros({8, 6, 32, 2});

    // Tensors are held by value but the controls by pointer, so the vectors above, including the
    // empty one, must outlive the table.
    struct Case {
        const char* what;
        UNetModelRunner* runner;
        tavrin::Tensor<float> x, t, ctx, c_concat, y;
        int frames;
        const std::vector<tavrin::Tensor<float>>* controls;
        const char* message;
    };
    const std::vector<tavrin::Tensor<float>> none;
    // Each row is meant to break one rule, so that its message identifies the check. Examples: a
    // width of 14 leaves 2 when divided by 4, the factor of two halvings; a 1-channel concat on 4
    // channels makes 5, as in the "channels" row; 4 motion frames declared as videos of 2 would be
    // two videos; 33 frames pass the limit of 32 by one.
    const Case cases[] = {
        {"no context", sd1.runner.get(), x, t, {}, {}, {}, -1, &none, "a text context is required"},
        {"context width", sd1.runner.get(), x, t, zeros({16, 7, 2}), {}, {}, -1, &none, "the context"},
        {"latent size", sd1.runner.get(), zeros({14, 12, 4, 2}), t, ctx, {}, {}, -1, &none, "is not a multiple of 4"},
        {"channels", sd1.runner.get(), zeros({16, 12, 5, 2}), t, ctx, {}, {}, -1, &none, "input channels"},
        {"concat", sd1.runner.get(), x, t, ctx, zeros({16, 12, 1, 2}), {}, -1, &none, "input channels"},
        {"timesteps", sd1.runner.get(), x, zeros({3}), ctx, {}, {}, -1, &none, "timesteps"},
        {"vector on SD 1.x", sd1.runner.get(), x, t, ctx, {}, zeros({80, 2}), -1, &none, "no vector conditioning"},
        {"control count", sd1.runner.get(), x, t, ctx, {}, {}, -1, &short_controls, "control residuals, not 9"},
        {"control shape", sd1.runner.get(), x, t, ctx, {}, {}, -1, &bad_control, "control residual 4"},
        {"SVD frames",
         svd.runner.get(),
         zeros({10, 8, 8, 3}),
         zeros({3}),
         zeros({32, 1, 1}),
         {},
         zeros({24, 1}),
         2,
         &none,
         "one video"},
        {"motion frames", motion.runner.get(), zeros({16, 12, 4, 4}), zeros({1}), ctx1, {}, {}, 2, &none, "one video"},
        {"motion length",
         motion.runner.get(),
         zeros({16, 12, 4, 33}),
         zeros({1}),
         ctx1,
         {},
         {},
         -1,
         &none,
         "at most 32 frames"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new capture for each case keeps a message logged by an earlier one from satisfying the
        // check.
        tavrin_test::LogCapture log;
        const tavrin::Tensor<float> out = k.runner->compute(2, k.x, k.t, k.ctx, k.c_concat, k.y, k.frames, *k.controls,
                                                            1.0f, tavrin::Tensor<float>(), 1.0f);
        // A refusal must show in both ways: an empty result for the caller and an error line
        // naming the reason.
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
    }
}

}  // namespace
