// MiniMax-H3 transformer: the probe on catalogs of names and shapes; the host layout of the joint
// sequence against the NumPy layout of tools/fixtures/make_minimax_h3_fixtures.py (itself checked
// there against diffusers' MiniMax-H3 pipeline for the text and keyframe layouts); the table lookup
// and the packed latent; whole tiny networks (the time-embedder and the table form, F32 and F16)
// written from the fixture manifests in the published single-file layout, read through the model
// loader, against diffusers' MiniMaxH3Transformer3DModel on the same layout; the partial rotation;
// the engine's record; segmented execution over loopback RPC; refused checkpoints and requests,
// with the runner staying usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "ggml-tavrin-cpu-rope.h"
#include "core/graph/layer_split_partition.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"
#include "model/diffusion/ltxv.h"
#include "model/diffusion/minimax_h3.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_forward.h"

namespace {

using tavrin::minimax_h3::MiniMaxH3Config;
using tavrin::minimax_h3::MiniMaxH3Runner;
using test::FixtureFile;
using test::host_tensor;

// Fixture manifests and the single file's names carry this prefix already; `under` adds it to
// names written without it.
const std::string kPrefix = "model.diffusion_model";

using test::record;

// Turns a name local to the network, such as "blocks.0.norm1.weight", into the full name used in
// catalogs and parameter maps.
std::string under(const std::string& local) {
    return kPrefix + "." + local;
}

// The catalog of a fixture manifest (names and ggml shapes, F32), with records removed and added.
TensorStorageMap manifest_catalog(const std::string& manifest, const std::vector<TensorStorage>& edits = {},
                                  const std::vector<std::string>& removed = {}) {
    TensorStorageMap m;
    const nlohmann::json m_json = test::read_manifest(test::diffusion_fixture(manifest));
    for (const auto& t : m_json.at("tensors")) {
        // Manifests store shapes in torch order and ggml wants the fastest dimension first, so the
        // shape is read backwards: [32, 40] becomes [40, 32].
        std::vector<int64_t> ne(t.at("shape").rbegin(), t.at("shape").rend());
        const std::string name = t.at("name");
        if (std::find(removed.begin(), removed.end(), name) == removed.end()) {
            m[name] = record(name, ne);
        }
    }
    // Edits go in after the removals. One that carries an existing name replaces that record, and
    // a name in both lists ends up present.
    for (const TensorStorage& ts : edits) {
        m[ts.name] = ts;
    }
    return m;
}

std::vector<int> ints(const test::FixtureTensor& t) {
    std::vector<int> v;
    for (float x : t.values) {
        v.push_back((int)std::lround(x));
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Probe

// The names and shapes of a released-width checkpoint with `layers` blocks (time-embedder form,
// or the pruned form with a table of `curve` rows).
std::vector<TensorStorage> released(int layers, int64_t curve = 0) {
    // The widths encode the configuration the probe has to recover. 96 is 24 video channels times
    // a 1 x 2 x 2 patch. 21504 is 3 x 56 heads x 128, so the heads together are 7168 wide, more
    // than the hidden 5376. 28672 is twice the feed-forward width of 14336, as that input yields a
    // value and a gate.
    std::vector<TensorStorage> r = {record(under("video_patch_proj.weight"), {96, 5376}),
                                    record(under("audio_patch_proj.weight"), {32, 5376}),
                                    record(under("condition_proj.weight"), {5120, 5376}),
                                    record(under("rope.inv_freq"), {16}),
                                    record(under("token_refiner.blocks.0.norm1.weight"), {5376}),
                                    record(under("token_refiner.blocks.1.norm1.weight"), {5376})};
    for (int i = 0; i < layers; ++i) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        r.push_back(record(under(b + "attn.q_norm.weight"), {128}));
        r.push_back(record(under(b + "attn.qkv_proj.weight"), {5376, 21504}, GGML_TYPE_BF16));
        r.push_back(record(under(b + "mlp.fc1.weight"), {5376, 28672}, GGML_TYPE_BF16));
    }
    // The table takes the place of both time-embedder weights, so a catalog from here has one form
    // or the other.
    if (curve > 0) {
        r.push_back(record(under("adaln_t_table"), {2688, curve}));
    } else {
        r.push_back(record(under("time_embedder.proj_in.weight"), {256, 5376}));
        r.push_back(record(under("time_embedder.proj_out.weight"), {5376, 2688}));
    }
    return r;
}

// When a name occurs twice, the record inserted last wins: the later one in order, the earlier one
// when reversed. Tests that append a replacement record rely on the forward order.
TensorStorageMap catalog_of(const std::vector<TensorStorage>& records, bool reversed = false) {
    TensorStorageMap m;
    if (reversed) {
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            m[it->name] = *it;
        }
    } else {
        for (const auto& r : records) {
            m[r.name] = r;
        }
    }
    return m;
}

TEST(MiniMaxH3Probe, ReadsBothFormsFromNamesAndShapes) {
    // Both insertion orders must give the same configuration, so the probe may not depend on which
    // record it meets first.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "inserted backwards" : "inserted in order");
        std::string error;
        const MiniMaxH3Config c = tavrin::minimax_h3::probe_config(catalog_of(released(3), reversed), kPrefix, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(c.hidden, 5376);
        EXPECT_EQ(c.video_in_channels, 24);
        EXPECT_EQ(c.audio_in_channels, 32);
        EXPECT_EQ(c.layers, 3);
        EXPECT_EQ(c.refiner_layers, 2);
        EXPECT_EQ(c.head_dim, 128);
        EXPECT_EQ(c.heads, 56);  // 21504 / (3 x 128)
        EXPECT_EQ(c.ffn, 14336);
        EXPECT_EQ(c.text_dim, 5120);
        EXPECT_EQ(c.time_in_dim, 256);
        EXPECT_EQ(c.time_hidden_dim, 5376);
        EXPECT_EQ(c.time_embed_dim, 2688);
        EXPECT_EQ(c.rope_freqs, 16);
        EXPECT_EQ(c.adaln_curve, 0);
        EXPECT_FALSE(c.table_model());
        EXPECT_EQ(tavrin::minimax_h3::check_config(c), "");

        // The pruned form has no time embedder, so here time_embed_dim has to come from the
        // table's width of 2688.
        const MiniMaxH3Config t =
            tavrin::minimax_h3::probe_config(catalog_of(released(2, 1000), reversed), kPrefix, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(t.adaln_curve, 1000);
        EXPECT_TRUE(t.table_model());
        EXPECT_EQ(t.time_embed_dim, 2688);
        EXPECT_EQ(t.layers, 2);
        EXPECT_EQ(tavrin::minimax_h3::check_config(t), "");
    }
    // Heads of 64 and 8 heads from the same qkv width; no refiner blocks: none.
    std::vector<TensorStorage> r = released(1);
    // With the refiner records gone, the two appended records replace those of block 0: heads of
    // 64, and 1536 / (3 x 64) = 8 of them.
    r.erase(std::remove_if(r.begin(), r.end(),
                           [](const TensorStorage& ts) { return ts.name.find("token_refiner") != std::string::npos; }),
            r.end());
    r.push_back(record(under("blocks.0.attn.q_norm.weight"), {64}));
    r.push_back(record(under("blocks.0.attn.qkv_proj.weight"), {512, 1536}));
    const MiniMaxH3Config c = tavrin::minimax_h3::probe_config(catalog_of(r), kPrefix);
    EXPECT_EQ(c.head_dim, 64);
    EXPECT_EQ(c.heads, 8);
    EXPECT_EQ(c.refiner_layers, 0);
}

TEST(MiniMaxH3Probe, ANumberingGapIsRefusedAndIndicesPastTheBoundAreIgnored) {
    std::vector<TensorStorage> r = released(1);
    // Block 0 is complete and block 7 has one weight, so the first index missing between them is
    // 1.
    r.push_back(record(under("blocks.7.attn.q_norm.weight"), {128}));
    std::string error;
    const MiniMaxH3Config c = tavrin::minimax_h3::probe_config(catalog_of(r), kPrefix, &error);
    EXPECT_EQ(c.layers, 8);  // max + 1, not the count of distinct indices
    EXPECT_NE(error.find("numbered with a gap: block 1 is missing"), std::string::npos) << error;

    // `error` still holds the gap message from the probe before, so the empty string expected
    // below also shows that probe_config clears it. Index 5000 gets a warning and is left out of
    // the numbering; otherwise it would count as a gap after block 1.
    r = released(2);
    r.push_back(record(under("blocks.5000.attn.q_norm.weight"), {128}));
    tavrin_test::LogCapture log;
    const MiniMaxH3Config d = tavrin::minimax_h3::probe_config(catalog_of(r), kPrefix, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(d.layers, 2);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "blocks.5000")) << log.dump();
}

// ---------------------------------------------------------------------------------------------
// Layout

tavrin::minimax_h3::LayoutInputs layout_case(const FixtureFile& io, const std::string& name, float* t, float* s_v,
                                             float* s_a) {
    // Rebuilds the layout's input from flat arrays. An optional list that was not given is stored
    // with a negative first entry, and unused places in the condition lists hold values that the
    // loops below skip. The function reads element 0 directly, so these arrays need at least one
    // entry.
    tavrin::minimax_h3::LayoutInputs in;
    in.text_tokens = ints(io.get(name + ":text"))[0];
    const std::vector<int> types = ints(io.get(name + ":types"));
    if (types[0] >= 0) {
        in.text_types.assign(types.begin(), types.end());
    }
    const std::vector<int> flags = ints(io.get(name + ":flags"));
    if (flags[0] >= 0) {
        in.end_frame_flags.assign(flags.begin(), flags.end());
    }
    const std::vector<int> videos = ints(io.get(name + ":cond_videos"));
    // Sizes come in threes. A triple whose first size is not positive is a placeholder, and the i
    // + 2 bound ignores an incomplete triple at the end.
    for (size_t i = 0; i + 2 < videos.size(); i += 3) {
        if (videos[i] > 0) {
            in.condition_videos.push_back({videos[i], videos[i + 1], videos[i + 2]});
        }
    }
    for (int a : ints(io.get(name + ":cond_audios"))) {
        if (a > 0) {
            in.condition_audios.push_back(a);
        }
    }
    const std::vector<int> refs = ints(io.get(name + ":refs"));
    // Here 0 is a valid kind, so placeholders are recognised by a negative kind. The two indices
    // after it may be -1 for a reference without video or without audio.
    for (size_t i = 0; i + 2 < refs.size(); i += 3) {
        if (refs[i] >= 0) {
            in.reference_blocks.push_back({refs[i], refs[i + 1], refs[i + 2]});
        }
    }
    // The last three entries go out through the pointers instead of the returned inputs, because
    // time_values() and the runner take the timestep and the shifts separately.
    const std::vector<float> meta = io.get(name + ":meta").values;  // W, H, T, A, t, s_v, s_a
    in.video = {(int64_t)meta[0], (int64_t)meta[1], (int64_t)meta[2]};
    in.audio_frames = (int64_t)meta[3];
    *t = meta[4];
    *s_v = meta[5];
    *s_a = meta[6];
    return in;
}

TEST(MiniMaxH3Layout, MatchesTheNumPyLayout) {
    const FixtureFile io("model/diffusion/minimax_h3_layout.safetensors");
    for (const char* name :
         {"plain", "types", "square16", "wide", "equal_shifts", "refs", "reference_video_5", "keyframes", "ref2va"}) {
        SCOPED_TRACE(name);
        float t = 0, s_v = 0, s_a = 0;
        const tavrin::minimax_h3::LayoutInputs in = layout_case(io, name, &t, &s_v, &s_a);
        // An empty string means that the inputs can be laid out; it is asserted first because
        // lay_out() is called on the same inputs next.
        ASSERT_EQ(tavrin::minimax_h3::check_layout(in), "");
        const tavrin::minimax_h3::TimeValues times = tavrin::minimax_h3::time_values(t, s_v, s_a);
        // Times are compared exactly, positions with a tolerance that grows with the value: 2e-5
        // up to a magnitude of 1, and 2e-3 at 100.
        EXPECT_EQ(times.values, io.get(std::string(name) + ":times").values);
        const tavrin::minimax_h3::Layout lay = tavrin::minimax_h3::lay_out(in, times);
        const std::vector<float> want = io.get(std::string(name) + ":positions").values;
        ASSERT_EQ(lay.positions.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(lay.positions[i], want[i], 2e-5 * std::max(1.0f, std::fabs(want[i]))) << "value " << i;
        }
        // Structures are flattened to match the fixture's arrays, 4 integers to a sequence and 3
        // to a range, so the order of the fields here is part of the comparison.
        std::vector<int> seqs, ranges;
        for (const auto& s : lay.sequences) {
            seqs.insert(seqs.end(), {(int)s.start, (int)s.end, s.kind, s.source_index});
        }
        for (const auto& r : lay.ranges) {
            ranges.insert(ranges.end(), {(int)r.start, (int)r.end, (int)r.row});
        }
        EXPECT_EQ(seqs, ints(io.get(std::string(name) + ":sequences")));
        EXPECT_EQ(ranges, ints(io.get(std::string(name) + ":ranges")));
        // The ranges of the generated video and audio, three integers for the video followed by
        // three for the audio.
        const std::vector<int> final_ranges = ints(io.get(std::string(name) + ":final"));
        EXPECT_EQ((std::vector<int>{(int)lay.video_range.start, (int)lay.video_range.end, (int)lay.video_range.row,
                                    (int)lay.audio_range.start, (int)lay.audio_range.end, (int)lay.audio_range.row}),
                  final_ranges);
        // Every token once, in order.
        int64_t next = 0;
        // A range must start where the one before it ended, the first at 0, and the last must end
        // at tokens(). A gap or an overlap would give some tokens no time row or two of them.
        for (const auto& r : lay.ranges) {
            EXPECT_EQ(r.start, next);
            next = r.end;
        }
        EXPECT_EQ(next, lay.tokens());
    }
}

TEST(MiniMaxH3Layout, GridsFrameStepsAndTimeValues) {
    // A 16 x 16 latent: 0, 4, ..., 28 on both axes; 32 x 16: the width stretched by sqrt 2.
    EXPECT_EQ(tavrin::minimax_h3::grid_positions(16, 16, 16), (std::vector<float>{0, 4, 8, 12, 16, 20, 24, 28}));
    // Arguments are the axis length, then width and height. The stretch is 32 / sqrt(32 x 16) =
    // 1.414, so the 16 positions start at 32 x (1 - 1.414) / 2 = -6.63, centred on the same span
    // of 32, and lie 2.83 apart.
    const std::vector<float> w = tavrin::minimax_h3::grid_positions(32, 32, 16);
    ASSERT_EQ(w.size(), 16u);
    EXPECT_NEAR(w.front(), 32 * (1 - std::sqrt(2.0)) / 2, 1e-5);
    EXPECT_NEAR(w[1] - w[0], 32 * std::sqrt(2.0) / 16, 1e-5);
    // A length of 1 holds no whole patch of 2, so there are no positions.
    EXPECT_TRUE(tavrin::minimax_h3::grid_positions(1, 1, 4).empty());
    // 7 frames span 36.67 and 5 span 28.33, so the span is not proportional to the frame count:
    // scaling the second by 7 / 5 would give 39.67.
    EXPECT_NEAR(tavrin::minimax_h3::frame_span(7), 110.0 / 3, 1e-9);
    EXPECT_NEAR(tavrin::minimax_h3::frame_span(5), 85.0 / 3, 1e-9);
    // Equal shifts: the audio time is the video time and shares its index.
    const tavrin::minimax_h3::TimeValues eq = tavrin::minimax_h3::time_values(1000.0f, 3.0f, 3.0f);
    EXPECT_EQ(eq.i_a, eq.i_v);
    EXPECT_EQ(eq.values, (std::vector<float>{0.0f, 0.999f, 1.0f}));
    // Different shifts give the audio a time of its own and so a fourth value. The first is 1 -
    // 700 / 1000, written as the same float subtraction because the comparison is exact.
    const tavrin::minimax_h3::TimeValues four = tavrin::minimax_h3::time_values(700.0f, 12.0f, 3.0f);
    EXPECT_EQ(four.values.size(), 4u);
    EXPECT_EQ(four.values[0], 1.0f - 0.7f);
    EXPECT_GT(four.t_a, 0.0f);
    EXPECT_LT(four.t_a, four.t_v);
}

TEST(MiniMaxH3Layout, TableRowsMatchTheNumPyLookup) {
    const FixtureFile io("model/diffusion/minimax_h3_layout.safetensors");
    const std::vector<float> values = io.get("table:values").values;
    // 2 is the smallest table with both a lower and an upper row; a checkpoint whose table has one
    // row is refused further down.
    for (int curve : {1000, 9, 2}) {
        SCOPED_TRACE(curve);
        const tavrin::minimax_h3::TableRows r = tavrin::minimax_h3::table_rows(values, curve);
        const std::string key = "table" + std::to_string(curve);
        EXPECT_EQ(std::vector<int>(r.lo.begin(), r.lo.end()), ints(io.get(key + ":lo")));
        EXPECT_EQ(std::vector<int>(r.hi.begin(), r.hi.end()), ints(io.get(key + ":hi")));
        const std::vector<float> frac = io.get(key + ":frac").values;
        for (size_t i = 0; i < frac.size(); ++i) {
            EXPECT_NEAR(r.frac[i], frac[i], 1e-6);
        }
    }
    // 1.0 with 1000 rows: rows 998 and 999, all of the upper one.
    const tavrin::minimax_h3::TableRows one = tavrin::minimax_h3::table_rows({1.0f}, 1000);
    EXPECT_EQ(one.lo[0], 998);
    EXPECT_EQ(one.hi[0], 999);
    EXPECT_EQ(one.frac[0], 1.0f);
}

TEST(MiniMaxH3Layout, PackAfterUnpackIsTheIdentityOnOddSizes) {
    struct Size {
        int64_t W, H, T, A, C_v, C_a;
    };
    for (const Size s : {Size{3, 5, 7, 11, 4, 6}, Size{1, 1, 1, 3, 2, 5}, Size{2, 2, 2, 2, 1, 2}}) {
        // `plane` is the number of values in one channel, `d` the number of audio values over two
        // audio channels. The audio sits after the video in as many extra channels as it needs,
        // rounded up. For 3 x 5 x 7 with A = 11: plane 105, d = 2 x 11 x 6 = 132, so 2 extra
        // channels and C = 6.
        const int64_t plane = s.W * s.H * s.T, d = 2 * s.A * s.C_a;
        const int64_t C = s.C_v + (d + plane - 1) / plane;
        std::vector<float> values((size_t)(plane * C), 0.0f);
        // Values differ from place to place and are exact in binary, so a value out of place shows
        // up. What lies beyond the audio stays 0: in the first size 552 of 630 places are filled,
        // and pack_output has to put zeros in the other 78 for the comparison to hold.
        for (size_t i = 0; i < (size_t)(plane * s.C_v + d); ++i) {
            values[i] = 0.25f * (float)i - 3.0f;
        }
        const tavrin::Tensor<float> packed({s.W, s.H, s.T, C, 1}, values);
        auto [video, audio] = tavrin::minimax_h3::unpack_input(packed, s.A, s.C_v, s.C_a);
        EXPECT_EQ(video.shape(), (tavrin::Shape{s.W, s.H, s.T, s.C_v, 1}));
        EXPECT_EQ(audio.shape(), (tavrin::Shape{s.A, 2, s.C_a, 1}));
        const tavrin::Tensor<float> again = tavrin::minimax_h3::pack_output(video, audio);
        EXPECT_EQ(again.shape(), packed.shape());
        EXPECT_EQ(again.values(), packed.values());
    }
}

// ---------------------------------------------------------------------------------------------
// Networks

// Runs a graph without weights on the CPU backend.
class GraphRunner : public GGMLRunner {
public:
    GraphRunner() : GGMLRunner(test::cpu_backend(), nullptr) {}
    std::string get_desc() override { return "graph"; }
    // Runs `build` inside the callback that creates the graph, since the inputs it makes through
    // input() belong to the graph being built. A failed run records a test failure and returns an
    // empty vector, which the caller's size assertion then stops on.
    std::vector<float> run(const std::function<ggml_tensor*(GGMLRunnerContext*)>& build) {
        auto out = compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(1024);
                GGMLRunnerContext c = get_context(gf);
                ggml_build_forward_expand(gf, build(&c));
                return gf;
            },
            2, true);
        EXPECT_TRUE(out.has_value());
        return out ? out->values() : std::vector<float>{};
    }
    // Lets a build function outside the class reach make_input_tensor; it is meant to be called
    // while run() is building the graph.
    ggml_tensor* input(const tavrin::Tensor<float>& t) { return make_input_tensor(t); }
};

using LoadedNetwork = test::LoadedNetwork<MiniMaxH3Runner>;

std::unique_ptr<LoadedNetwork> load(const std::string& net, const std::string& layout,
                                    ggml_backend_t backend = test::cpu_backend()) {
    return test::load_network<MiniMaxH3Runner>(net + "." + layout, VERSION_MINIMAX_H3, kPrefix, backend);
}

// One call of a fixture case, as the sampler makes it.
struct Call {
    // params() hands out addresses of these members, so a Call has to outlive the parameters made
    // from it and must not be changed between params() and compute().
    tavrin::Tensor<float> x, t, context;
    std::vector<tavrin::Tensor<float>> videos, audios;
    tavrin::Tensor<int> types, flags;
    std::vector<MiniMaxH3ReferenceBlock> refs;
    int audio_frames = 0;
    float s_v = 12.0f, s_a = 3.0f;

    // layout_case supplies the timestep, both shifts and the shapes of the conditions; the
    // condition tensors are then read by index, as many as there are shapes.
    Call(const FixtureFile& io, const std::string& name) {
        x = host_tensor(io.get(name + ":x"));
        context = host_tensor(io.get(name + ":context"));
        float t0 = 0;
        const tavrin::minimax_h3::LayoutInputs in = layout_case(io, name, &t0, &s_v, &s_a);
        t = tavrin::Tensor<float>({1}, {t0});
        audio_frames = (int)in.audio_frames;
        for (size_t i = 0; i < in.condition_videos.size(); ++i) {
            videos.push_back(host_tensor(io.get(name + ":cond_video" + std::to_string(i))));
        }
        for (size_t i = 0; i < in.condition_audios.size(); ++i) {
            audios.push_back(host_tensor(io.get(name + ":cond_audio" + std::to_string(i))));
        }
        // Lists the case does not have leave their tensor empty, and params() turns an empty
        // tensor into a null pointer.
        if (!in.text_types.empty()) {
            types = tavrin::Tensor<int>({(int64_t)in.text_types.size()}, in.text_types);
        }
        if (!in.end_frame_flags.empty()) {
            flags = tavrin::Tensor<int>({(int64_t)in.end_frame_flags.size()}, in.end_frame_flags);
        }
        refs = in.reference_blocks;
    }
    // Absent inputs are passed as null, not as pointers to empty containers. with_context = false
    // drops the text context, which the refusal test needs because an edit of the Call cannot
    // express it.
    DiffusionParams params(bool with_context = true) const {
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = with_context ? &context : nullptr;
        p.ref_latents = videos.empty() ? nullptr : &videos;
        MiniMaxH3Extra e;
        e.text_token_types = types.empty() ? nullptr : &types;
        e.end_frame_flags = flags.empty() ? nullptr : &flags;
        e.condition_audios = audios.empty() ? nullptr : &audios;
        e.reference_blocks = refs.empty() ? nullptr : &refs;
        e.audio_frames = audio_frames;
        e.video_shift = s_v;
        e.audio_shift = s_a;
        // The record is copied into p, but the pointers inside it still lead to this Call.
        p.extra = e;
        return p;
    }
    tavrin::Tensor<float> run(MiniMaxH3Runner& runner) const { return runner.compute(2, params()); }
};

const char* const kCases[] = {"t2va", "keyframes", "refs", "equal_shifts", "hidden_context"};

TEST(MiniMaxH3Network, OneCallMatchesDiffusers) {
    // F32: diffusers' float32 result up to summation order. F16: ggml rounds the activations of each
    // product to F16 as well; the reference uses the same F16-rounded weights in float32.
    const std::pair<const char*, double> layouts[] = {{"single32", 1e-9}, {"single", 2e-5}};
    for (const char* net : {"minimax_h3", "minimax_h3_table"}) {
        const FixtureFile io("model/diffusion/" + std::string(net) + ".io.safetensors");
        for (const auto& [layout, tolerance] : layouts) {
            // A network is loaded for each pair of form and layout and reused over the cases, so
            // the loop also covers calls of different layouts following one another on one runner.
            auto n = load(net, layout);
            ASSERT_TRUE(n->runner->init_ok()) << n->runner->init_error();
            EXPECT_EQ(n->runner->config.table_model(), std::string(net) == "minimax_h3_table");
            // The rotary width is 6 times the number of frequencies, so 12 stands for 2
            // frequencies.
            EXPECT_EQ(n->runner->config.rot_dim(), 12);  // of 16: the last 4 of each head pass unrotated
            for (const char* c : kCases) {
                SCOPED_TRACE(std::string(net) + " " + layout + " " + c);
                const Call call(io, c);
                const tavrin::Tensor<float> out = call.run(*n->runner);
                ASSERT_EQ(out.shape(), call.x.shape());
                // The reference output depends on the layout as well as the case, because the F16
                // file's rounded weights lead to a different exact result.
                const test::Agreement a =
                    test::agreement(out.values(), io.get(std::string(c) + ":" + layout + ":out").values);
                EXPECT_LT(a.nmse, tolerance) << "max abs " << a.max_abs;
            }
        }
    }
}

TEST(MiniMaxH3Network, TheDimensionsPastTheRotaryWidthPassUnrotated) {
    // x [D = 10, H = 2, L = 3] with a table of R = 3 frequencies: the first 6 values of each head
    // turn in split halves (j with j + 3), the last 4 come through as they were.
    const int64_t D = 10, H = 2, L = 3, R = 3;
    std::vector<float> xv((size_t)(D * H * L)), pv((size_t)(4 * R * L));
    for (size_t i = 0; i < xv.size(); ++i) {
        // An uneven signal, so that swapped heads, tokens or halves would change the result.
        xv[i] = std::sin(0.7f * (float)i) + 0.1f * (float)i;
    }
    std::vector<float> angle((size_t)(R * L));
    for (int64_t l = 0; l < L; ++l) {
        for (int64_t j = 0; j < R; ++j) {
            // The angle differs over tokens and frequencies, from 0.3 for the first pair of the
            // first token up to 0.3 x 3 x 3 = 2.7, so a rotation taken from the wrong row shows.
            // The four entries are the rotation matrix row by row.
            const float a = 0.3f * (float)(l + 1) * (float)(j + 1);
            angle[(size_t)(l * R + j)] = a;
            float* m = &pv[(size_t)((l * R + j) * 4)];
            m[0] = std::cos(a), m[1] = -std::sin(a), m[2] = std::sin(a), m[3] = std::cos(a);
        }
    }
    // The same input goes through two implementations. They agree on the rotation and differ in
    // that the kernel also divides by the root mean square.
    for (bool cpu_kernel : {false, true}) {
        SCOPED_TRACE(cpu_kernel ? "the CPU head-norm kernel (which normalises too)" : "the graph path");
        GraphRunner graph;
        const std::vector<float> out = graph.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* x = graph.input(tavrin::Tensor<float>({D, H, L, 1}, xv));
            ggml_tensor* pe = graph.input(tavrin::Tensor<float>({2, 2, R, L}, pv));
            // No scale weight is passed to the kernel (null), so its output is the normalised and
            // rotated input alone, with the same 1e-12 that the expected value uses.
            return cpu_kernel ? ggml_tavrin_cpu_head_norm_rope(ctx->ctx, x, nullptr, pe, 1e-12f)
                              : tavrin::minimax_h3::apply_partial_rope(ctx, x, pe);
        });
        ASSERT_EQ(out.size(), xv.size());
        for (int64_t l = 0; l < L; ++l) {
            for (int64_t h = 0; h < H; ++h) {
                const float* in = &xv[(size_t)((l * H + h) * D)];
                double rms = 0;
                for (int64_t d = 0; d < D; ++d) {
                    // The mean runs over all 10 values of the head, including the 4 that are not
                    // rotated: normalisation covers the whole head, rotation part of it.
                    rms += (double)in[d] * in[d];
                }
                const float s = cpu_kernel ? (float)(1.0 / std::sqrt(rms / (double)D + 1e-12)) : 1.0f;
                // Input is ordered by token and then head, output by head and then token, so the
                // two offsets differ: token 1 of head 0 starts at 20 in the input and at 10 in the
                // output.
                const float* got = &out[(size_t)((h * L + l) * D)];  // [D, L, H]
                for (int64_t j = 0; j < R; ++j) {
                    const float a = angle[(size_t)(l * R + j)];
                    // Value j is paired with j + 3, not with its neighbour: 0 with 3, 1 with 4, 2
                    // with 5.
                    const float x1 = in[j] * s, x2 = in[j + R] * s;
                    EXPECT_NEAR(got[j], x1 * std::cos(a) - x2 * std::sin(a), 1e-5);
                    EXPECT_NEAR(got[j + R], x1 * std::sin(a) + x2 * std::cos(a), 1e-5);
                }
                // Values 6 to 9 come out as they went in, apart from the kernel's scale. A
                // full-width rotation would change them.
                for (int64_t d = 2 * R; d < D; ++d) {
                    EXPECT_NEAR(got[d], in[d] * s, 1e-6) << "value " << d << " of head " << h << " token " << l;
                }
            }
        }
    }
}

TEST(MiniMaxH3Network, PrepareCallFillsTheRecordFromTheCondition) {
    // A runner that keeps the record it was called with.
    class Recorder : public DiffusionModelRunner {
    public:
        Recorder() : DiffusionModelRunner(test::cpu_backend(), "r", nullptr) {}
        std::string get_desc() override { return "recorder"; }
        // The MiniMax-H3 runner's own filling of its record.
        std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
            return fill_minimax_h3_call(inputs, params);
        }
        tavrin::Tensor<float> compute(int, const DiffusionParams& p) override {
            // Yields null when the parameters carry another family's record, hence the check
            // before it is dereferenced.
            const auto* e = diffusion_extra<MiniMaxH3Extra>(p);
            EXPECT_NE(e, nullptr);
            if (e != nullptr) {
                extra = *e;
                // The blocks are copied during the call because the test reads their contents
                // afterwards; the other pointers are just compared by address.
                blocks = e->reference_blocks != nullptr ? *e->reference_blocks : std::vector<MiniMaxH3ReferenceBlock>{};
            }
            refs = p.ref_latents;
            // diffusion_forward hands this result on, and the test takes a non-empty tensor as a
            // successful call.
            return tavrin::Tensor<float>({1}, {1.0f});
        }
        void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
        MiniMaxH3Extra extra;
        std::vector<MiniMaxH3ReferenceBlock> blocks;
        const std::vector<tavrin::Tensor<float>>* refs = nullptr;
    };
    const tavrin::Tensor<float> x({4, 4, 2, 8, 1}), t({1}, {500.0f});
    TavrinCondition cond;
    // What the test pins down is where the members go: token_types become the text token types,
    // frame_indices the end-frame flags, ref_latents stay the reference latents, and conditions
    // become the condition audios.
    cond.c_crossattn = tavrin::Tensor<float>({20, 3, 1});
    cond.token_types = tavrin::Tensor<int>({3}, {1, 0, 1});
    cond.frame_indices = tavrin::Tensor<int>({2}, {0, 96});
    cond.ref_latents = {tavrin::Tensor<float>({4, 4, 1, 4, 1}), tavrin::Tensor<float>({4, 4, 1, 4, 1})};
    cond.conditions = {tavrin::Tensor<float>({5, 2, 6, 1})};
    cond.reference_blocks = {{3, 1, 0}, {0, 0, -1}};
    // The infinite value stands for an engine that was given no denoiser: the block below is
    // skipped, flow_shift() is not finite, and the record must fall back to a video shift of 12.
    for (const float shift : {5.0f, INFINITY}) {
        SCOPED_TRACE(shift);
        TavrinGGML engine;
        engine.set_version(VERSION_MINIMAX_H3);
        if (std::isfinite(shift)) {  // the run's shift on the version's flow denoiser; else none at all
            tavrin_ctx_params_t params{};
            params.prediction = PREDICTION_COUNT;
            engine.set_model_config(std::make_unique<TavrinGGML::ModelConfig>(params));
            // The model configuration has to be in place before the denoiser is built, and the
            // denoiser before the shift is set on it.
            ASSERT_TRUE(engine.build_denoiser());
            engine.set_flow_shift(shift);
            ASSERT_EQ(engine.flow_shift(), shift);
        }
        ASSERT_EQ(std::isfinite(engine.flow_shift()), std::isfinite(shift));
        Recorder runner;
        DiffusionForwardContext ctx;
        ctx.engine = &engine;
        ctx.runner = &runner;
        ctx.model_input = &x;
        ctx.timesteps = &t;
        ctx.audio_latent_frames = 7;
        ASSERT_FALSE(diffusion_forward(ctx, cond, nullptr, nullptr, nullptr, false).empty());
        // Addresses are compared, so the record must point into the condition itself and not at
        // copies.
        EXPECT_EQ(runner.extra.text_token_types, &cond.token_types);
        EXPECT_EQ(runner.extra.end_frame_flags, &cond.frame_indices);
        EXPECT_EQ(runner.extra.condition_audios, &cond.conditions);
        EXPECT_EQ(runner.refs, &cond.ref_latents);
        ASSERT_EQ(runner.blocks.size(), 2u);
        // The blocks are compared by value, in order; the -1 of the second, which names no audio,
        // has to survive.
        EXPECT_EQ(runner.blocks[0].kind, 3);
        EXPECT_EQ(runner.blocks[0].video_index, 1);
        EXPECT_EQ(runner.blocks[0].audio_index, 0);
        EXPECT_EQ(runner.blocks[1].kind, 0);
        EXPECT_EQ(runner.blocks[1].audio_index, -1);
        EXPECT_EQ(runner.extra.audio_frames, 7);
        // The video shift follows the engine, while the audio shift stays 3 in both rounds.
        EXPECT_EQ(runner.extra.video_shift, std::isfinite(shift) ? shift : 12.0f);
        EXPECT_EQ(runner.extra.audio_shift, 3.0f);
    }
    // A condition without those members: null pointers.
    TavrinGGML engine;
    engine.set_version(VERSION_MINIMAX_H3);
    Recorder runner;
    DiffusionForwardContext ctx;
    ctx.engine = &engine;
    ctx.runner = &runner;
    ctx.model_input = &x;
    ctx.timesteps = &t;
    TavrinCondition text_only;
    // With the text context alone, the optional inputs have to arrive as null, which the runner
    // reads as not given, and not as pointers to empty tensors.
    text_only.c_crossattn = cond.c_crossattn;
    ASSERT_FALSE(diffusion_forward(ctx, text_only, nullptr, nullptr, nullptr, false).empty());
    EXPECT_EQ(runner.extra.text_token_types, nullptr);
    EXPECT_EQ(runner.extra.end_frame_flags, nullptr);
    EXPECT_EQ(runner.extra.condition_audios, nullptr);
    EXPECT_EQ(runner.extra.reference_blocks, nullptr);
}

// The table-free network on a loopback RPC server, once whole and once with room for the weights
// and 256 KiB of buffers, so it runs segment by segment between its cut marks.
using test::SegmentedExecution;
INSTANTIATE_TEST_SUITE_P(MiniMaxH3, SegmentedExecution,
                         testing::Values(test::SegmentedCase{
                             "minimax_h3 single32 with references",
                             [](ggml_backend_t backend) {
                                 // Held by a shared pointer that the closure copies, so the
                                 // tensors the parameters point at live as long as the function
                                 // that runs the call.
                                 const auto call = std::make_shared<Call>(
                                     FixtureFile("model/diffusion/minimax_h3.io.safetensors"), "refs");
                                 return test::cut_network(load("minimax_h3", "single32", backend), kPrefix,
                                                          [call](auto& runner) { return call->run(runner); });
                             },
                             256 << 10,
                             "minimax_h3 using",
                             {"minimax_h3.condition_proj", "minimax_h3.token_refiner.blocks.1", "minimax_h3.blocks.0",
                              "minimax_h3.blocks.1"},
                             "minimax_h3 using",
                             "model/diffusion/minimax_h3.io.safetensors",
                             "refs:single32:out",
                             1e-9,
                             false}));

using test::LayerSplit;

test::LayerSplitCase minimax_split(const std::string& c) {
    return {c,
            [c](ggml_backend_t device) -> std::function<tavrin::Tensor<float>()> {
                // The network is loaded on the CPU first and divided between the CPU and the
                // device afterwards. If it could not be built, an empty function is returned in
                // place of a call.
                std::shared_ptr split = load("minimax_h3", "single32");
                if (!split->runner->init_ok()) {
                    return {};
                }
                split_from_cpu_onto(*split->runner, kPrefix, device);
                const auto call = std::make_shared<Call>(FixtureFile("model/diffusion/minimax_h3.io.safetensors"), c);
                // The closure owns both the network and the inputs, since it is run after this
                // function has returned.
                return [split, call] { return call->run(*split->runner); };
            },
            "model/diffusion/minimax_h3.io.safetensors",
            c + ":single32:out",
            1e-9,
            false,
            {},
            true};
}

INSTANTIATE_TEST_SUITE_P(MiniMaxH3, LayerSplit, testing::Values(minimax_split("refs"), minimax_split("t2va")));

// ---------------------------------------------------------------------------------------------
// The diffusers folder

nlohmann::json read_json(const std::string& path) {
    // If the file cannot be opened the stream yields nothing and nlohmann throws a parse error, so
    // a missing fixture ends the test instead of giving an empty object.
    nlohmann::json j;
    std::ifstream(path) >> j;
    return j;
}

// The default configuration of both folder helpers below. Default arguments are evaluated at the
// call, so each call that relies on one reads the file anew.
const std::string kFolderConfig = "minimax_h3.diffusers.config.json";

// The folder MiniMaxH3Transformer3DModel.save_pretrained writes (config.json beside
// diffusion_pytorch_model.safetensors), from the fixture manifest after `edit`.
std::string write_diffusers_folder(const test::TempFolder& dir,
                                   const std::function<void(nlohmann::json&)>& edit = nullptr,
                                   const nlohmann::json& config = read_json(test::diffusion_fixture(kFolderConfig))) {
    const std::string folder = dir.path("minimax_h3_transformer");
    std::filesystem::create_directories(folder);
    // The stream is a temporary and closes at the end of the statement, so config.json is complete
    // on disk before a loader opens the folder.
    std::ofstream(folder + "/config.json") << config.dump(2);
    nlohmann::json manifest = test::read_manifest(test::diffusion_fixture("minimax_h3.diffusers.manifest.json.gz"));
    // The edit acts on the manifest before the weights are written, so a changed shape or a
    // removed tensor is what the stored file really contains.
    if (edit) {
        edit(manifest);
    }
    test::write_manifest_file(manifest, folder + "/diffusion_pytorch_model.safetensors");
    return folder;
}

// Read as the family row reads it: the rotary settings from the loader's record of config.json.
std::unique_ptr<LoadedNetwork> load_diffusers_folder(
    const std::function<void(nlohmann::json&)>& edit = nullptr,
    const nlohmann::json& config = read_json(test::diffusion_fixture(kFolderConfig))) {
    // The folder is written inside the network's own temporary directory and so exists as long as
    // the network does.
    auto n = std::make_unique<LoadedNetwork>();
    EXPECT_TRUE(n->weights.add_source(write_diffusers_folder(n->dir, edit, config), kPrefix + "."));
    n->weights.convert(VERSION_MINIMAX_H3);
    // Passing the metadata is what carries the rotary settings: they come from config.json and not
    // from a stored weight. It is read after add_source, like the catalog, which also needs the
    // converted names.
    n->runner = std::make_unique<MiniMaxH3Runner>(test::cpu_backend(), n->weights.catalog(), kPrefix,
                                                  n->weights.metadata(), n->weights.manager);
    // A refused runner is returned unfilled, so that a test can look at its error and call it.
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, kPrefix, test::cpu_backend());
    }
    return n;
}

TEST(MiniMaxH3Network, DiffusersFolderMatchesDiffusers) {
    // The loader finds the family in the folder and marks each feed-forward input, stored (value,
    // gate), to be swapped; the final norm's (shift, scale) stays as stored.
    {
        test::TempFolder dir;
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(write_diffusers_folder(dir), kPrefix + "."));
        EXPECT_EQ(loader.get_tavrin_version(), VERSION_MINIMAX_H3);
        // The checks below use the single file's names, which the catalog holds once this has run.
        loader.convert_tensors_name();
        for (const char* name : {"blocks.1.mlp.fc1.weight", "token_refiner.blocks.0.mlp.fc1.weight"}) {
            // Asserted before at(), which would throw on a missing name.
            ASSERT_TRUE(loader.catalog().contains(under(name))) << name;
            EXPECT_EQ(loader.catalog().at(under(name)).layout, LAYOUT_SWAP_HALVES) << name;
        }
        for (const char* name : {"final_layer.adaln_proj.linear.weight", "blocks.1.mlp.fc2.weight",
                                 "blocks.1.attn.qkv_proj.weight.2", "video_patch_proj.weight"}) {
            ASSERT_TRUE(loader.catalog().contains(under(name))) << name;
            EXPECT_EQ(loader.catalog().at(under(name)).layout, LAYOUT_AS_STORED) << name;
        }
    }
    auto n = load_diffusers_folder();
    ASSERT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    // The folder stores no rope.inv_freq, so the frequencies are computed: 6 x 16 = 96 of the 128
    // values of a head rotate and 32 pass unrotated.
    EXPECT_FALSE(n->runner->config.stored_rope);
    EXPECT_EQ(n->runner->config.head_dim, 128);
    EXPECT_EQ(n->runner->config.rot_dim(), 96);  // the published 16 frequencies per axis
    const FixtureFile io("model/diffusion/minimax_h3_diffusers.io.safetensors");
    // The network is captured by reference, so the calls further down measure it with whatever
    // weights it holds at that moment.
    auto nmse = [&](const char* c) {
        const Call call(io, c);
        const tavrin::Tensor<float> out = call.run(*n->runner);
        EXPECT_EQ(out.shape(), call.x.shape());
        return test::agreement(out.values(), io.get(std::string(c) + ":diffusers:out").values).nmse;
    };
    for (const char* c : {"t2va", "refs"}) {
        SCOPED_TRACE(c);
        const double e = nmse(c);
        EXPECT_LT(e, 1e-9);
        std::printf("MiniMax-H3 folder, %s: NMSE %.3g against MiniMaxH3Transformer3DModel\n", c, e);
    }
    // Reach: one block's feed-forward input read as stored, value rows first, misses by far.
    std::map<std::string, ggml_tensor*> params;
    n->runner->get_param_tensors(params, kPrefix);
    ggml_tensor* fc1 = params.at(under("blocks.1.mlp.fc1.weight"));
    ASSERT_EQ(fc1->type, GGML_TYPE_F32);
    // The values as loaded are kept so that they can be put back.
    std::vector<float> values((size_t)ggml_nelements(fc1));
    ggml_backend_tensor_get(fc1, values.data(), 0, ggml_nbytes(fc1));
    std::vector<float> as_stored = values;
    // Swapping the halves of a weight that was swapped on loading gives back the stored order. The
    // weight is [32, 96] in ggml order, so half of its 3072 values is 48 whole rows.
    std::rotate(as_stored.begin(), as_stored.begin() + (long)as_stored.size() / 2, as_stored.end());
    ggml_backend_tensor_set(fc1, as_stored.data(), 0, ggml_nbytes(fc1));
    // Shows that the comparison above would notice the swap in a single block: the error rises
    // above 1e-3, against a bound of 1e-9.
    EXPECT_GT(nmse("t2va"), 1e-3);
    // Restoring the values and measuring again shows that the weight alone caused the miss.
    ggml_backend_tensor_set(fc1, values.data(), 0, ggml_nbytes(fc1));
    EXPECT_LT(nmse("t2va"), 1e-9);
}

TEST(MiniMaxH3Network, TheFoldersConfigGivesTheRotarySettings) {
    // The same weights with a config.json of 8 frequencies of base 500: the loader records its
    // numbers, the runner takes them, the call agrees with diffusers on that configuration; read
    // with the published settings instead it misses by far.
    const FixtureFile io("model/diffusion/minimax_h3_diffusers.io.safetensors");
    const nlohmann::json config = read_json(test::diffusion_fixture("minimax_h3.diffusers.rope8.config.json"));
    auto n = load_diffusers_folder(nullptr, config);
    ASSERT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    // The loader records the entry under the module prefix and the file's name, as text; the
    // runner turns it into the number checked next.
    EXPECT_EQ(n->weights.metadata().at(under("config.json:rope_freq_dim")), "8");
    EXPECT_EQ(n->runner->config.rope_freqs, 8);
    EXPECT_EQ(n->runner->config.rope_theta, 500.0f);
    auto nmse = [&](MiniMaxH3Runner& runner, const char* c) {
        return test::agreement(Call(io, c).run(runner).values(), io.get(std::string(c) + ":rope8:out").values).nmse;
    };
    for (const char* c : {"t2va", "refs"}) {
        SCOPED_TRACE(c);
        EXPECT_LT(nmse(*n->runner, c), 1e-9);
    }
    // Without the two keys the runner falls back to the published settings. The weights are the
    // same, so the miss comes from the rotary settings alone.
    nlohmann::json published = config;
    published.erase("rope_freq_dim");
    published.erase("rope_theta");
    auto defaults = load_diffusers_folder(nullptr, published);
    ASSERT_TRUE(defaults->runner->init_ok()) << defaults->runner->init_error();
    EXPECT_EQ(defaults->runner->config.rope_freqs, 16);
    EXPECT_GT(nmse(*defaults->runner, "t2va"), 1e-5);  // bound 1e-9
    // Settings the network cannot take are refused naming the file.
    struct Row {
        const char* key;
        nlohmann::json value;
        const char* fragment;
    };
    // The first three rows are refused for the value itself. 24 is an acceptable count, but 6 x 24
    // = 144 is wider than the heads of 128. A base has to be above 1, which rules out 0.5 and
    // negative numbers.
    const Row rows[] = {
        {"rope_freq_dim", 0, "config.json gives a rope_freq_dim of 0; the network takes a whole count of 1 .. 4096"},
        {"rope_freq_dim", 2.5, "config.json gives a rope_freq_dim of 2.5"},
        {"rope_freq_dim", 1e9, "config.json gives a rope_freq_dim of 1000000000"},
        {"rope_freq_dim", 24, "rotary width of 144 (6 x 24 frequencies; the files store no rope.inv_freq)"},
        {"rope_theta", 0.5, "config.json gives a rope_theta of 0.5; the network takes a finite base above 1"},
        {"rope_theta", -10000, "config.json gives a rope_theta of -10000"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fragment);
        // Starts again from the good configuration, so a row carries one bad setting.
        nlohmann::json bad = config;
        bad[r.key] = r.value;
        // Opened before the load, because the error is logged while the runner is constructed.
        tavrin_test::LogCapture log;
        auto refused = load_diffusers_folder(nullptr, bad);
        EXPECT_FALSE(refused->runner->init_ok());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
        EXPECT_TRUE(Call(io, "t2va").run(*refused->runner).empty());
    }
}

TEST(MiniMaxH3Network, DiffusersNamesConvertToTheSingleFileNames) {
    // Every name save_pretrained writes becomes one of the published single file's (the q, k and v
    // projections as the pieces 0, 1, 2 of qkv_proj), and together they are all of them but the
    // rotary frequencies, which the folder does not store; the single file's own names pass unchanged.
    const nlohmann::json folder = test::read_manifest(test::diffusion_fixture("minimax_h3.diffusers.manifest.json.gz"));
    nlohmann::json original;
    std::ifstream(test::diffusion_fixture("minimax_h3.diffusers.original.json")) >> original;
    // Sets, because the three projections of a block are meant to fall together into one name.
    std::set<std::string> converted, want;
    for (const auto& t : folder.at("tensors")) {
        std::string name = convert_tensor_name(under(t.at("name").get<std::string>()), VERSION_MINIMAX_H3);
        // Piece 0 keeps the plain name and pieces 1 and 2 carry a suffix. Cutting the last two
        // characters makes all three the same name: "qkv_proj.weight.2" becomes "qkv_proj.weight".
        // The check inside ensures that no other weight is split this way.
        if (name.ends_with(".weight.1") || name.ends_with(".weight.2")) {
            EXPECT_TRUE(name.find(".attn.qkv_proj.weight.") != std::string::npos) << name;
            name.resize(name.size() - 2);
        }
        converted.insert(name);
    }
    for (const auto& name : original) {
        want.insert(under(name.get<std::string>()));
    }
    // Two empty sets would compare equal, so the list of expected names has to hold something.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(converted, want);
    const nlohmann::json single = test::read_manifest(test::diffusion_fixture("minimax_h3.single32.manifest.json.gz"));
    // Names that are already in the single file's form must come out unchanged, so converting
    // twice does no harm.
    for (const auto& t : single.at("tensors")) {
        const std::string name = t.at("name").get<std::string>();  // under the module prefix
        EXPECT_EQ(convert_tensor_name(name, VERSION_MINIMAX_H3), name);
    }
}

TEST(MiniMaxH3Runner, ADiffusersFolderWithAMissingOrMisshapenWeightIsRefusedNamingIt) {
    struct Row {
        const char* what;
        const char* stored;          // the folder's weight
        std::vector<int64_t> shape;  // torch order; empty: removed
        const char* fragment;
    };
    // Expected shapes in the messages are in ggml order and follow from the other weights. The
    // narrow output {32, 40} reads as [40, 32] against a feed-forward width of 48. The odd input
    // of 95 gives a width of 47 by whole division, so the network expects 2 x 47 = 94 rows.
    const Row rows[] = {
        {"no final norm modulation", "norm_out.linear.weight", {}, "final_layer.adaln_proj.linear.weight"},
        {"no time embedder output", "time_embedder.linear_2.bias", {}, "time_embedder.proj_out.bias"},
        {"no key projection in the first block",
         "transformer_blocks.0.attn.to_k.weight",
         {},
         "blocks.0.attn.qkv_proj.weight and its pieces .1 and .2) are not three of one width"},
        {"no value projection in the second block",
         "transformer_blocks.1.attn.to_v.weight",
         {},
         "blocks.1.attn.qkv_proj.weight"},
        {"a narrow feed-forward output",
         "transformer_blocks.1.ff.net.2.weight",
         {32, 40},
         "blocks.1.mlp.fc2.weight [40, 32] does not fit the network's [48, 32]"},
        {"an odd feed-forward input, whose halves cannot be swapped",
         "transformer_blocks.0.ff.net.0.proj.weight",
         {95, 32},
         "blocks.0.mlp.fc1.weight [32, 95] does not fit the network's [32, 94]"},
        {"heads of 16, too narrow for the published frequencies",
         "transformer_blocks.0.attn.norm_q.weight",
         {16},
         "rotary width of 96 (6 x 16 frequencies; the files store no rope.inv_freq) is wider than the "
         "heads of 16"},
        {"a wide audio head", "audio_proj_out.weight", {7, 32}, "final_layer.audio_out.weight [32, 7] does not fit"},
    };
    const FixtureFile io("model/diffusion/minimax_h3_diffusers.io.safetensors");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        // Finds the weight by its name in the folder and removes or reshapes it. Erasing
        // invalidates the iterator, so the function returns right after the change.
        auto n = load_diffusers_folder([&](nlohmann::json& m) {
            nlohmann::json& tensors = m.at("tensors");
            for (auto it = tensors.begin(); it != tensors.end(); ++it) {
                if (it->at("name") == r.stored) {
                    if (r.shape.empty()) {
                        tensors.erase(it);
                    } else {
                        (*it)["shape"] = r.shape;
                    }
                    return;
                }
            }
            // Reached when the name is not in the manifest; without it a misspelt row would test
            // an unchanged folder.
            ADD_FAILURE() << "no " << r.stored << " in the folder";
        });
        EXPECT_FALSE(n->runner->init_ok());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
        // A refused runner exposes no parameters, not even those whose weights did fit, and a call
        // on it returns an empty tensor.
        std::map<std::string, ggml_tensor*> params;
        n->runner->get_param_tensors(params, kPrefix);
        EXPECT_TRUE(params.empty());
        EXPECT_TRUE(Call(io, "t2va").run(*n->runner).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(MiniMaxH3Runner, CheckpointsItCannotBuildAreRefusedWithTheWeightNamed) {
    const std::string manifest = "minimax_h3.single32.manifest.json.gz";
    struct Row {
        const char* what;
        std::vector<TensorStorage> edits;
        std::vector<std::string> removed;
        const char* fragment;
    };
    // The stored network has blocks 0 and 1, so a weight of block 3 leaves block 2 missing. Three
    // frequencies make a rotary width of 6 x 3 = 18, more than the heads of 16. The folder row
    // swaps two weights for names of the other layout, and those must be reported as not
    // converted.
    const Row rows[] = {
        {"a table of one row", {record(under("adaln_t_table"), {12, 1})}, {}, "adaln_t_table of 1 rows"},
        {"a numbering gap", {record(under("blocks.3.norm1.weight"), {32})}, {}, "numbered with a gap: block 2"},
        {"a rotary width above the head",
         {record(under("rope.inv_freq"), {3})},
         {},
         "rotary width of 18 (6 x 3 frequencies in rope.inv_freq) is wider than the heads of 16"},
        {"a diffusers folder",
         {record(under("proj_in.weight"), {16, 32}), record(under("context_embedder.weight"), {20, 32})},
         {under("video_patch_proj.weight"), under("condition_proj.weight")},
         "named in diffusers' MiniMaxH3Transformer3DModel layout that were not converted"},
        {"a truncated block", {}, {under("blocks.1.mlp.fc2.weight")}, "blocks.1.mlp.fc2.weight"},
    };
    const FixtureFile io("model/diffusion/minimax_h3.io.safetensors");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        MiniMaxH3Runner runner(test::cpu_backend(), manifest_catalog(manifest, r.edits, r.removed), kPrefix);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
        for (const TensorStorage& ts : r.edits) {  // every unplaced weight is named
            // The added weights of this row have no place in the network, and both have to be
            // named, not just the first.
            if (std::string(r.what) == "a diffusers folder") {
                EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, ts.name)) << ts.name;
            }
        }
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, kPrefix);
        EXPECT_TRUE(params.empty());
        EXPECT_TRUE(Call(io, "t2va").run(runner).empty());
    }
    // Patches other than 1, 2, 2 (never probed: a record of its own).
    MiniMaxH3Config c = tavrin::minimax_h3::probe_config(manifest_catalog(manifest), kPrefix);
    EXPECT_EQ(tavrin::minimax_h3::check_config(c), "");
    c.patch_size = {2, 2, 2};
    tavrin_test::LogCapture log;
    // The configuration is given directly and the catalog is empty, so the refusal can come from
    // the patch size and not from a weight.
    MiniMaxH3Runner runner(test::cpu_backend(), {}, kPrefix, c);
    EXPECT_FALSE(runner.init_ok());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "patches of 2, 2, 2 cannot be laid out")) << log.dump();
}

TEST(MiniMaxH3Runner, RequestsItCannotServeGetOneErrorAndTheNextCallWorks) {
    const FixtureFile io("model/diffusion/minimax_h3.io.safetensors");
    auto n = load("minimax_h3", "single32");
    ASSERT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    const Call good(io, "refs");
    // Output and positions of a good call are the baseline: later calls must leave the positions
    // alone when refused and reproduce the output when accepted.
    const tavrin::Tensor<float> before = good.run(*n->runner);
    ASSERT_FALSE(before.empty());
    const std::vector<float> positions = n->runner->positions().values();
    struct Row {
        const char* what;
        std::function<void(Call&)> edit;
        bool drop_context;
        const char* fragment;
    };
    // Rows change one field of the "refs" case, which has 3 condition videos, 2 condition audios
    // and 4 text tokens. An audio frame takes 2 channels of 6 values, so 400 frames need 4800
    // places. A context may have the text width of 20 or the model width of 32, which is why the
    // message names both.
    const Row rows[] = {
        {"a reference index out of range", [](Call& c) { c.refs[1].video_index = 9; }, false,
         "reference 1 names condition video 9 of 3"},
        {"an audio index out of range", [](Call& c) { c.refs[2].audio_index = 2; }, false,
         "names condition audio 2 of 2"},
        {"kind 4", [](Call& c) { c.refs[0].kind = 4; }, false, "reference 0 is of kind 4"},
        {"a kind-2 reference without audio", [](Call& c) { c.refs[2].audio_index = -1; }, false,
         "reference 2 (kind 2) names no condition audio"},
        {"a kind-1 reference without video", [](Call& c) { c.refs[1].video_index = -1; }, false,
         "reference 1 (kind 1) names no condition video"},
        {"A = 0", [](Call& c) { c.audio_frames = 0; }, false, "names 0 audio frames"},
        {"more audio than the planes hold", [](Call& c) { c.audio_frames = 400; }, false,
         "cannot hold 400 audio frames"},
        {"a short end-flag list", [](Call& c) { c.flags = tavrin::Tensor<int>({1}, {1}); }, false,
         "1 end-frame flags were given for 3 condition videos"},
        {"a long text-type list", [](Call& c) { c.types = tavrin::Tensor<int>({9}, std::vector<int>(9, 1)); }, false,
         "9 text token types were given for 4 text tokens"},
        {"a text type of 3",
         [](Call& c) {
             c.types = tavrin::Tensor<int>({4}, {1, 3, 1, 1});
         },
         false, "text token 1 has the type 3"},
        {"empty timesteps", [](Call& c) { c.t = tavrin::Tensor<float>(); }, false, "a finite timestep is required"},
        {"a missing context", [](Call&) {}, true, "a text context is required"},
        {"a 100-wide context",
         [](Call& c) {
             c.context = tavrin::Tensor<float>({100, 4});
         },
         false, "is neither 20 (the text width) nor 32 (the model width) wide"},
        {"a batch of two",
         [](Call& c) {
             c.x = tavrin::Tensor<float>({4, 4, 2, 6, 2});
         },
         false, "a batch of 2"},
        {"a rank-3 latent",
         [](Call& c) {
             c.x = tavrin::Tensor<float>({4, 4, 2});
         },
         false, "not of 3 dimensions"},
        {"an odd width",
         [](Call& c) {
             c.x = tavrin::Tensor<float>({5, 4, 2, 6});
         },
         false, "not made of whole (1, 2, 2) patches"},
        {"a condition video of 3 channels",
         [](Call& c) {
             c.videos[0] = tavrin::Tensor<float>({4, 4, 1, 3});
         },
         false, "condition video 0 [4, 4, 1, 3] does not have 4 channels"},
        {"a condition audio of one channel",
         [](Call& c) {
             c.audios[1] = tavrin::Tensor<float>({2, 1, 6});
         },
         false, "condition audio 1 must be [frames, 2, 6(, 1)]"},
        {"a NaN shift", [](Call& c) { c.s_a = NAN; }, false, "flow shifts must be finite and positive"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new copy per row, so that edits do not add up and `good` stays as it was.
        Call bad(io, "refs");
        r.edit(bad);
        tavrin_test::LogCapture log;
        // params() is called after the edit, because it decides from the current contents which
        // pointers are null.
        EXPECT_TRUE(n->runner->compute(2, bad.params(!r.drop_context)).empty());
        // Exactly one error: a refused request may not go on and report follow-up failures.
        EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR).size(), 1u) << log.dump();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
        // Checked before the good call below, which lays out its own positions and would hide a
        // change made by the refused one.
        EXPECT_EQ(n->runner->positions().values(), positions);  // no graph was built
        // The comparison is bit for bit, so the refused request may leave no trace in the state
        // that the next call uses.
        EXPECT_TRUE(same_bits(good.run(*n->runner), before));
    }
    // Another family's record.
    DiffusionParams other = good.params();
    // The other parameters stay valid, so the record's type is the one thing left to refuse.
    other.extra = LTXAVExtra{};
    tavrin_test::LogCapture log;
    EXPECT_TRUE(n->runner->compute(2, other).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "no MiniMax-H3 record")) << log.dump();
}

}  // namespace
