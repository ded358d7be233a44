// The CLIP text encoder against transformers' CLIPTextModel / CLIPTextModelWithProjection: reduced
// L, H and bigG towers saved by save_pretrained and in the SD 1.x, SD 2.x and SDXL checkpoint
// layouts, read through the model readers and the weight-name conversion; every clip skip, the
// final norm, the pooled and projected output, batches, textual-inversion rows, the token table's
// type, refused inputs, and a segmented run on a second device.
//
// Tolerances, as normalised squared errors: 1e-10 for H and bigG (weights and arithmetic in F32),
// 5e-7 for L (ggml's quick GELU reads a half-precision table; 5e-8 measured), 1e-5 with the token
// table in half precision.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "model/te/clip.h"
#include "common/log_capture.h"

namespace {

using namespace te_test;
using tavrin::Tensor;

// Runs the CLIP text encoder on small checkpoints and compares its states with stored transformers
// outputs by normalised squared error. The usual path is: ModelFiles reads a checkpoint into a
// catalog, config_from_json supplies the tower's sizes, LoadedClip builds a runner and loads its
// weights, and compute turns windows of 77 token ids into hidden states or a pooled vector.
// Weights must be in place before compute, and catalog changes such as a target type must come
// before the runner is built. Two tests stop at construction and work from hand-made catalog
// entries without loading weights.
constexpr double kTolerance = 1e-10;
constexpr double kQuickGeluTolerance = 5e-7;
constexpr int kThreads = 2;
constexpr size_t kEndToken = 9;  // the first end token of window 0

// Reads the config.json stored beside the tower, so sizes follow the fixture. at() throws on a
// missing key, which keeps a default from slipping in unnoticed.
CLIPTextConfig config_from_json(const std::string& folder) {
    const nlohmann::json j = read_json(fixture_path(folder + "/config.json"));
    CLIPTextConfig c;
    c.vocab_size = j.at("vocab_size");
    c.n_token = j.at("max_position_embeddings");
    c.hidden_size = j.at("hidden_size");
    c.intermediate_size = j.at("intermediate_size");
    c.n_head = j.at("num_attention_heads");
    c.n_layer = j.at("num_hidden_layers");
    c.projection_dim = j.at("projection_dim");
    c.use_gelu = j.at("hidden_act") == "gelu";
    // Decided by the model class and not by projection_dim, which is read above whether or not the
    // tower projects.
    c.has_text_projection = j.at("architectures").at(0) == "CLIPTextModelWithProjection";
    return c;
}

// A runner with its weights on `backend`, loaded from the files.
struct LoadedClip {
    // Builds the runner from the catalog, asks it for its parameter tensors by name, then has the
    // manager place them on `backend` and the files fill them. The object is ready for compute
    // once constructed.
    LoadedClip(ggml_backend_t backend, const ModelFiles& files, const std::string& prefix, const CLIPTextConfig& config,
               bool use_final_layer_norm, bool force_f32_token_table = false)
        : manager(std::make_shared<tavrin::StaticResidencyManager>()),
          runner(std::make_unique<CLIPTextModelRunner>(backend, files.catalog, prefix, config, use_final_layer_norm,
                                                       force_f32_token_table, manager)) {
        // EXPECT and not ASSERT: the fatal form returns from the function, which a constructor
        // does not allow. Loading therefore goes on after a failure here.
        EXPECT_TRUE(runner->valid());
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        place_and_load(*manager, backend, files, tensors);
    }
    // Declared ahead of the runner because members are initialised in this order and the runner
    // takes the manager as an argument; on destruction the runner goes first.
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<CLIPTextModelRunner> runner;
};

// Token windows [row_begin, row_end) of the reference ids as a {77, n} tensor; 0 to 2 gives a
// batch of two windows.
Tensor<int> window_ids(const std::string& tag, int64_t row_begin, int64_t row_end) {
    const auto t = reference().get(tag + ".ids");
    return Tensor<int>({77, row_end - row_begin}, ints(rows(t, row_begin, row_end)));
}

// One way a tower can be stored. load_prefix and version go to the file reader, runner_prefix
// names the tower in the catalog after name conversion, tag picks the reference arrays, and config
// the folder with config.json.
struct Layout {
    const char* what;
    const char* file;
    const char* load_prefix;
    TavrinVersion version;
    const char* runner_prefix;
    const char* tag;
    const char* config;
    bool fused;  // OpenCLIP's in-projections
};

// The L, H and bigG towers each appear in several layouts under one tag, so differently stored
// weights have to reach the same reference states. sdxl_clip.safetensors is listed twice because
// it holds two towers; the runner prefix chooses between them.
const Layout kLayouts[] = {
    {"L, save_pretrained (transformers 5: no text_model level)", "clip_l/model.safetensors", "te.", VERSION_SD1,
     "cond_stage_model.transformer.text_model", "l", "clip_l", false},
    {"L, SD 1.x checkpoint", "sd1_clip.safetensors", "", VERSION_SD1, "cond_stage_model.transformer.text_model", "l",
     "clip_l", false},
    {"L, SDXL checkpoint beside OpenCLIP bigG", "sdxl_clip.safetensors", "", VERSION_SDXL,
     "cond_stage_model.transformer.text_model", "l", "clip_l", false},
    {"H, save_pretrained", "clip_h/model.safetensors", "te.", VERSION_SD2, "cond_stage_model.transformer.text_model",
     "h", "clip_h", false},
    {"H, SD 2.x OpenCLIP checkpoint", "sd2_clip.safetensors", "", VERSION_SD2,
     "cond_stage_model.transformer.text_model", "h", "clip_h", true},
    {"bigG, save_pretrained with projection", "clip_g/model.safetensors", "te.1.", VERSION_SDXL,
     "cond_stage_model.1.transformer.text_model", "g", "clip_g", false},
    {"bigG, SDXL OpenCLIP checkpoint", "sdxl_clip.safetensors", "", VERSION_SDXL,
     "cond_stage_model.1.transformer.text_model", "g", "clip_g", true},
};

// transformers' hidden_states index that clip skip c selects in a tower of n layers: the output of
// layer n + 1 - c (0 = the embeddings); c <= 0 and c past the embeddings keep every layer.
int expected_layer(int c, int n) {
    // For a tower of n = 12: skip 1 gives 12, skip 2 gives 11, skip 13 gives 0, and skips 0 and 14
    // fall back to 12.
    return c >= 1 && c <= n + 1 ? n + 1 - c : n;
}

TEST(ClipTextEncoder, MatchesTransformersInEveryLayoutAndClipSkip) {
    ggml_backend_ptr cpu = cpu_backend();
    const test::FixtureFile& ref = reference();
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        ModelFiles files;
        ASSERT_TRUE(files.add(fixture_path(layout.file), layout.load_prefix, layout.version));
        const CLIPTextConfig config = config_from_json(layout.config);
        const int n = config.n_layer;
        const std::string tag = layout.tag;
        const Tensor<int> ids = window_ids(tag, 0, 1);
        // Of the three towers L alone goes through the quick GELU table, so the others keep the
        // tight bound.
        const double tolerance = tag == "l" ? kQuickGeluTolerance : kTolerance;

        LoadedClip raw(cpu.get(), files, layout.runner_prefix, config, false);
        // The config does not mention fusing; the runner has to find it in the catalog's tensor
        // names.
        EXPECT_EQ(raw.runner->model.fused_qkv, layout.fused);
        // Runs past both ends on purpose: -1 and 0 lie below the valid skips, n + 1 is the last
        // valid one, and n + 2 lies above it.
        for (int c = -1; c <= n + 2; ++c) {
            SCOPED_TRACE("clip skip " + std::to_string(c));
            const Tensor<float> out = raw.runner->compute(kThreads, ids, 0, nullptr, 0, false, c, false);
            ASSERT_EQ(out.shape(), (tavrin::Shape{config.hidden_size, 77, 1}));
            const auto want = ref.get(tag + ".hidden." + std::to_string(expected_layer(c, n))).values;
            EXPECT_LT(compare(out.values(), want).nmse, tolerance);
        }
        // Pooled: the final-normed state at the end token (projected for bigG), whatever the clip skip.
        const Tensor<float> pooled = raw.runner->compute(kThreads, ids, 0, nullptr, kEndToken, true, 2, false);
        // This runner leaves the final norm off its hidden states, and the pooled output has to
        // carry it all the same.
        EXPECT_LT(compare(pooled.values(), ref.get(tag + ".pooled").values).nmse, tolerance);

        LoadedClip normed(cpu.get(), files, layout.runner_prefix, config, true);
        // These select the last layer, the one before it and the bare embeddings, so the norm is
        // checked at both ends of the tower.
        for (int c : {1, 2, n + 1}) {
            SCOPED_TRACE("final norm, clip skip " + std::to_string(c));
            const Tensor<float> out = normed.runner->compute(kThreads, ids, 0, nullptr, 0, false, c, false);
            const auto want = ref.get(tag + ".normed." + std::to_string(expected_layer(c, n))).values;
            EXPECT_LT(compare(out.values(), want).nmse, tolerance);
        }
        // Two windows at once.
        const Tensor<float> both =
            normed.runner->compute(kThreads, window_ids(tag, 0, 2), 0, nullptr, 0, false, 1, false);
        // Windows are the batch dimension, and last_hidden holds both of them.
        ASSERT_EQ(both.shape(), (tavrin::Shape{config.hidden_size, 77, 2}));
        EXPECT_LT(compare(both.values(), ref.get(tag + ".last_hidden").values).nmse, tolerance);
    }
}

TEST(ClipTextEncoder, TextualInversionRowsFollowTheVocabulary) {
    ggml_backend_ptr cpu = cpu_backend();
    const test::FixtureFile& ref = reference();
    const CLIPTextConfig config = config_from_json("clip_l");
    const std::string prefix = "cond_stage_model.transformer.text_model";
    // The window contains ids past the vocabulary, which address the two custom rows: with a table
    // of 512 rows, id 512 is the first and 513 the second.
    const Tensor<int> ids({77, 1}, ints(ref.get("l.ti.ids").values));
    const std::vector<float> rows_f32 = ref.get("l.ti.rows").values;  // [hidden, 2]
    const std::vector<float> want = ref.get("l.ti.hidden").values;

    struct Case {
        const char* what;
        ggml_type table_type;
        double tolerance;
    };
    for (const Case& c :
         {Case{"F32 table", GGML_TYPE_F32, kQuickGeluTolerance}, Case{"F16 table", GGML_TYPE_F16, 1e-5}}) {
        SCOPED_TRACE(c.what);
        ModelFiles files;
        ASSERT_TRUE(files.add(fixture_path("sd1_clip.safetensors"), "", VERSION_SD1));
        // Has to happen before the runner is built, since the runner takes the type of its token
        // table from the catalog.
        files.catalog.find(prefix + ".embeddings.token_embedding.weight")->second.target_type = c.table_type;
        LoadedClip clip(cpu.get(), files, prefix, config, true);
        // Fatal on a mismatch, because the custom rows below are laid out in bytes of this type.
        ASSERT_EQ(clip.runner->model.get_token_embedding_weight()->type, c.table_type);

        // The custom rows come in the table's type.
        std::vector<uint8_t> custom(ggml_row_size(c.table_type, config.hidden_size) * 2);
        // compute receives a bare pointer with no type attached, so the bytes must already match:
        // a plain copy for F32, a conversion of both rows for F16.
        if (c.table_type == GGML_TYPE_F32) {
            std::memcpy(custom.data(), rows_f32.data(), custom.size());
        } else {
            ggml_fp32_to_fp16_row(rows_f32.data(), reinterpret_cast<ggml_fp16_t*>(custom.data()),
                                  (int64_t)rows_f32.size());
        }
        const Tensor<float> out = clip.runner->compute(kThreads, ids, 2, custom.data(), 0, false, 1, false);
        EXPECT_LT(compare(out.values(), want).nmse, c.tolerance);

        // Nothing of the call stays: the plain window afterwards is the plain window.
        const Tensor<float> plain =
            clip.runner->compute(kThreads, window_ids("l", 0, 1), 0, nullptr, 0, false, 1, false);
        // Uses the same runner with no custom rows; rows or ids left over from the call before
        // would show up in this state.
        EXPECT_LT(compare(plain.values(), rows(ref.get("l.last_hidden"), 0, 1)).nmse, c.tolerance);
    }
}

TEST(ClipTextEncoder, TokenTableKeepsGatherableTypes) {
    struct Case {
        ggml_type stored;
        bool force_f32;
        ggml_type expected;
    };
    // Types that stay as stored, then the two ways to end at F32: IQ4_NL is replaced unasked, and
    // force_f32 overrides even Q8_0, which is otherwise kept.
    const Case cases[] = {
        {GGML_TYPE_F32, false, GGML_TYPE_F32},   {GGML_TYPE_F16, false, GGML_TYPE_F16},
        {GGML_TYPE_BF16, false, GGML_TYPE_BF16}, {GGML_TYPE_Q8_0, false, GGML_TYPE_Q8_0},
        {GGML_TYPE_Q4_K, false, GGML_TYPE_Q4_K}, {GGML_TYPE_IQ4_NL, false, GGML_TYPE_F32},
        {GGML_TYPE_Q8_0, true, GGML_TYPE_F32},
    };
    ggml_backend_ptr cpu = cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ggml_type_name(c.stored)) + (c.force_f32 ? " forced" : ""));
        // A single catalog entry describes the table, 49408 rows of width 768. No file is read and
        // no weights are loaded, as the type is settled when the runner is built.
        TensorStorageMap catalog;
        TensorStorage ts;
        ts.name = "te.embeddings.token_embedding.weight";
        ts.type = c.stored;
        ts.n_dims = 2;
        ts.ne[0] = 768;
        ts.ne[1] = 49408;
        catalog.insert({ts.name, ts});
        CLIPTextModelRunner runner(cpu.get(), catalog, "te", ViT_L_14, false, c.force_f32);
        EXPECT_TRUE(runner.valid());
        ggml_tensor* table = runner.model.get_token_embedding_weight();
        EXPECT_EQ(table->type, c.expected);
        std::map<ggml_tensor*, ggml_op> consumers;
        runner.model.collect_param_consumer_ops(consumers);
        // The table must be reported as read by row lookup. If it were not reported, operator[]
        // would insert GGML_OP_NONE and the check would fail.
        EXPECT_EQ(consumers[table], GGML_OP_GET_ROWS);
    }
}

TEST(ClipTextEncoder, PublishedSizesAndFusedProjectionsFollowTheCheckpoint) {
    struct Case {
        int variant;
        int64_t hidden, layers;
        bool gelu, projection;
    };
    // The bare 7 is expected to give the same values as ViT_L_14.
    for (const Case& c : {Case{ViT_L_14, 768, 12, false, false}, Case{ViT_H_14, 1024, 24, true, false},
                          Case{ViT_bigG_14, 1280, 32, true, true}, Case{7, 768, 12, false, false}}) {
        const CLIPTextConfig config = CLIPTextConfig::for_variant(c.variant);
        EXPECT_EQ(config.hidden_size, c.hidden);
        EXPECT_EQ(config.n_layer, c.layers);
        EXPECT_EQ(config.use_gelu, c.gelu);
        EXPECT_EQ(config.has_text_projection, c.projection);
    }
    // A fused in-projection under another prefix does not make this tower fused.
    ggml_backend_ptr cpu = cpu_backend();
    // Starts with an entry that differs from the real name in its prefix alone, so a search that
    // ignored the prefix would wrongly find it.
    TensorStorageMap catalog;
    TensorStorage ts;
    ts.name = "other.encoder.layers.0.self_attn.in_proj.weight";
    ts.n_dims = 2;
    catalog.insert({ts.name, ts});
    EXPECT_FALSE(CLIPTextModelRunner(cpu.get(), catalog, "te", ViT_L_14, false, false).model.fused_qkv);
    // The same tensor under the tower's own prefix; the other entry stays in the catalog.
    ts.name = "te.encoder.layers.0.self_attn.in_proj.weight";
    catalog.insert({ts.name, ts});
    CLIPTextModelRunner fused(cpu.get(), catalog, "te", ViT_L_14, false, false);
    std::map<std::string, ggml_tensor*> tensors;
    fused.get_param_tensors(tensors);
    // Layer 0 alone has an entry in the catalog, yet layer 11 is fused too: the choice holds for
    // the tower, not per layer. The query, key and value rows are stacked, 3 * 768 = 2304, and the
    // separate q_proj is gone.
    ASSERT_TRUE(tensors.count("te.encoder.layers.11.self_attn.in_proj.weight"));
    EXPECT_EQ(tensors["te.encoder.layers.11.self_attn.in_proj.weight"]->ne[1], 3 * 768);
    EXPECT_FALSE(tensors.count("te.encoder.layers.0.self_attn.q_proj.weight"));
}

TEST(ClipTextEncoder, RefusedInputsGiveAnEmptyResult) {
    ggml_backend_ptr cpu = cpu_backend();
    ModelFiles files;
    ASSERT_TRUE(files.add(fixture_path("sd1_clip.safetensors"), "", VERSION_SD1));
    const CLIPTextConfig config = config_from_json("clip_l");
    LoadedClip clip(cpu.get(), files, "cond_stage_model.transformer.text_model", config, false);
    const Tensor<int> good = window_ids("l", 0, 1);
    // Gives the valid window with one id replaced, so a refusal can be pinned on that id.
    auto with = [&](int64_t index, int id) {
        Tensor<int> t = good;
        t.values()[(size_t)index] = id;
        return t;
    };
    // Backs the case with one custom row; with this pointer set, the count of 1 extends the table.
    const float row[16] = {};
    struct Case {
        const char* what;
        Tensor<int> ids;
        int custom_count;
        const void* custom;
        size_t pooled_index;
        bool pooled;
        const char* message;
    };
    // The reduced vocabulary has 512 rows, so id 512 is the first one outside. A custom count with
    // a null pointer adds nothing, and the message still says 512. With one real row the limit
    // becomes 513, which admits id 512 and refuses 513. Window positions run from 0 to 76, so a
    // pooled index of 77 is one too far.
    const Case cases[] = {
        {"76 ids", Tensor<int>({76, 1}, std::vector<int>(76, 1)), 0, nullptr, 0, false,
         "expected rows of 77 token ids"},
        {"id past the table", with(5, config.vocab_size), 0, nullptr, 0, false, "outside the table of 512 rows"},
        {"custom count without rows", with(5, config.vocab_size), 1, nullptr, 0, false,
         "outside the table of 512 rows"},
        {"id past the custom rows", with(5, config.vocab_size + 1), 1, row, 0, false, "outside the table of 513 rows"},
        {"negative id", with(3, -1), 0, nullptr, 0, false, "token id -1"},
        {"pooled index past the window", good, 0, nullptr, 77, true, "pooled position 77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created anew for each case, so a message from an earlier refusal cannot satisfy this
        // one.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(clip.runner->compute(kThreads, c.ids, c.custom_count, c.custom, c.pooled_index, c.pooled, 1, false)
                        .empty());
        // An empty result alone could come from another failure; the message shows that the
        // intended check refused the input.
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
    // The runner stays usable.
    EXPECT_FALSE(clip.runner->compute(kThreads, good, 0, nullptr, 0, false, 1, false).empty());
}

TEST(ClipTextEncoder, SegmentedRunOnAnotherDeviceGivesTheSameStates) {
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr device = rpc_backend(0);
    ModelFiles files;
    ASSERT_TRUE(files.add(fixture_path("sdxl_clip.safetensors"), "", VERSION_SDXL));
    const CLIPTextConfig config = config_from_json("clip_g");
    const std::string prefix = "cond_stage_model.1.transformer.text_model";
    LoadedClip whole(cpu.get(), files, prefix, config, false);
    LoadedClip cut(device.get(), files, prefix, config, false);
    // With a limit of 1 MiB, far below that headroom, the graph cannot run whole and is cut into
    // segments.
    cut.runner->set_max_graph_vram_bytes(1024 * 1024);  // whole graphs ask 128 MiB of headroom
    const Tensor<int> ids = window_ids("g", 0, 2);
    // Must exist before compute runs, because the segment count is logged during the call.
    RunnerLogCapture log;
    const Tensor<float> a = whole.runner->compute(kThreads, ids, 0, nullptr, 0, false, 2, false);
    const Tensor<float> b = cut.runner->compute(kThreads, ids, 0, nullptr, 0, false, 2, false);
    // Compares the two runs with each other and not with transformers, which allows a bound a
    // hundred times tighter than kTolerance.
    EXPECT_LT(compare(b.values(), a.values()).nmse, 1e-12);
    // Proves that the cut took place; equal states alone would also result from two whole runs.
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "clip using 32 segments")) << log.dump();
    // Repeats the comparison for the pooled output, which adds the end-token pick and bigG's
    // projection after the last layer.
    const Tensor<float> pa = whole.runner->compute(kThreads, ids, 0, nullptr, kEndToken, true, 1, false);
    const Tensor<float> pb = cut.runner->compute(kThreads, ids, 0, nullptr, kEndToken, true, 1, false);
    EXPECT_LT(compare(pb.values(), pa.values()).nmse, 1e-12);
}

}  // namespace
