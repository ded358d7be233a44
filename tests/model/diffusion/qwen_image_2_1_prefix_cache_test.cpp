// Qwen Image 2.1's prefix key/value cache: four guided steps of the tiny diffusers network
// (tools/fixtures/make_qwen_image_2_1_fixtures.py, "cache") with two prefixes, captured at the
// first step and reused after, against the same steps without the cache and against diffusers'
// own QwenImage21KVCache; the cache types (F32, the automatic F16 with the fused attention, a
// chosen q8_0); circular output under its own key; every fallback with its line, once per run and
// reset at the next run (an attention refused the fused path, an incomplete capture, out of memory
// on a loopback RPC device); entries of another type or fingerprint captured again; and segmented
// execution capturing the bits of the whole graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/refusing_backend.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/qwen_image_2_1.h"
#include "pipeline/diffusion_engine.h"

namespace {

using tavrin::Tensor;
using tavrin::qwen::QwenImage21PrefixMode;

const std::string kPrefix = "model.diffusion_model";
const char* kFlashLine = "Qwen Image 2.1: Flash Attention unavailable; using F32 prefix caching for this sampling run";
const char* kIncompleteLine = "Qwen Image 2.1: incomplete prefix cache; disabling it for this sampling run";
const char* kMemoryLine =
    "Qwen Image 2.1: insufficient memory for prefix caching; retrying without it for this sampling run";

// The runner of a test, over the fixture's weights (diffusers folder) on its own backend.
template <typename Runner = tavrin::qwen::QwenImage21Runner>
struct Net {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<Runner> runner;

    Net(ggml_backend_t backend, const char* model_args) {
        std::ifstream in(test::diffusion_fixture("qwen_image_2_1.config.json"));
        std::ofstream(dir.path("transformer/config.json")) << in.rdbuf();
        test::write_random_model(test::diffusion_fixture("qwen_image_2_1.manifest.json.gz"),
                                 dir.path("transformer/diffusion_pytorch_model.safetensors"));
        EXPECT_TRUE(weights.add_source(dir.path("transformer"), kPrefix + "."));
        weights.convert(VERSION_QWEN_IMAGE_2_1);
        runner = std::make_unique<Runner>(backend, weights.catalog(), kPrefix, weights.manager, model_args);
        EXPECT_TRUE(runner->init_ok()) << runner->init_error();
        weights.fill(*runner, kPrefix, backend);
    }
};

// One condition of the guided run: rows, slot tags and the shared reference.
struct Cond {
    Tensor<float> context;
    Tensor<int> slots;
};

struct GuidedRun {
    std::vector<Tensor<float>> x, t, refs;
    Cond cond, uncond;

    explicit GuidedRun(const test::FixtureFile& io) {
        for (int i = 0; i < 4; ++i) {
            x.push_back(test::host_tensor(io.get("cache:x" + std::to_string(i))));
            t.push_back(test::host_tensor(io.get("cache:t" + std::to_string(i))));
        }
        refs.push_back(test::host_tensor(io.get("cache:ref0")));
        for (auto [name, c] : {std::pair{"cond", &cond}, std::pair{"uncond", &uncond}}) {
            c->context = test::host_tensor(io.get(std::string("cache:") + name + ":context"));
            std::vector<int> tags;
            for (float v : io.get(std::string("cache:") + name + ":slots").values) {
                tags.push_back((int)v);
            }
            c->slots = Tensor<int>({(int64_t)tags.size()}, tags);
        }
    }
};

// One network call as the engine makes it, with the prefix slot (0: none).
Tensor<float> call(tavrin::qwen::QwenImage21Runner& runner, const Tensor<float>& x, const Tensor<float>& t,
                   const Cond& c, const std::vector<Tensor<float>>& refs, uint64_t slot) {
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &c.context;
    p.ref_latents = &refs;
    p.ref_latents_enabled = true;
    QwenImage21Extra extra;
    extra.image_slots = &c.slots;
    extra.prefix_slot = slot;
    p.extra = extra;
    return runner.compute(1, p);
}

// The outputs of four guided steps ([step][0 cond, 1 uncond]) with slots 1 and 2 (or 0), and the
// modes the calls ran in; the run ends with the runner stopped, as the sampling loop leaves it.
struct Outputs {
    std::vector<std::vector<Tensor<float>>> out;
    std::vector<QwenImage21PrefixMode> modes;
};

Outputs guided(tavrin::qwen::QwenImage21Runner& runner, const GuidedRun& run, bool cached) {
    Outputs o;
    for (size_t i = 0; i < run.x.size(); ++i) {
        o.out.emplace_back();
        for (int c = 0; c < 2; ++c) {
            o.out.back().push_back(call(runner, run.x[i], run.t[i], c == 0 ? run.cond : run.uncond, run.refs,
                                        cached ? (uint64_t)c + 1 : 0));
            o.modes.push_back(runner.last_prefix_request().mode);
        }
    }
    runner.runner_end();
    return o;
}

double max_abs_diff(const Tensor<float>& a, const Tensor<float>& b) {
    EXPECT_EQ(a.shape(), b.shape());
    if (a.shape() != b.shape()) {
        return INFINITY;
    }
    double m = 0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        m = std::max(m, (double)std::fabs(a.values()[(size_t)i] - b.values()[(size_t)i]));
    }
    return m;
}

std::string entry_name(uint64_t slot, const char* circular, int block, const char* part) {
    return "qwen_image_2_1.prefix." + std::to_string(slot) + ".circular." + circular + "." + std::to_string(block) +
           "." + part;
}

std::vector<QwenImage21PrefixMode> captured_then_reused() {
    std::vector<QwenImage21PrefixMode> m(8, QwenImage21PrefixMode::reuse);
    m[0] = m[1] = QwenImage21PrefixMode::capture;
    return m;
}

size_t count_lines(const tavrin_test::LogCapture& log, tavrin_log_level_t level, const std::string& line) {
    const std::vector<std::string> all = log.messages(level);
    return (size_t)std::count_if(all.begin(), all.end(),
                                 [&](const std::string& m) { return m.find(line) != std::string::npos; });
}

// Over four guided steps the cached calls give the uncached outputs, and both agree with diffusers
// with and without its own cache; the entries have the type the call chose and the prefix's
// tokens (seven rows, two of them the 2 x 4 reference's slot: 5 text + 8 image tokens).
TEST(QwenImage21PrefixCache, FourGuidedStepsEqualTheUncachedRunAndDiffusersCache) {
    const test::FixtureFile io("model/diffusion/qwen_image_2_1.io.safetensors");
    const GuidedRun run(io);
    struct Case {
        const char* args;
        bool flash;
        ggml_type type;
        double tolerance;  // largest difference to the uncached output, outputs of magnitude ~3.5
    } cases[] = {
        {"qwen_image_2_1_prefix_cache_type=f32", false, GGML_TYPE_F32, 1e-5},
        {"", false, GGML_TYPE_F32, 1e-5},  // automatic without the fused attention
        {"", true, GGML_TYPE_F16, 5e-3},   // automatic with it: the keys and values rounded to F16
        {"qwen_image_2_1_prefix_cache_type=q8_0", true, GGML_TYPE_Q8_0, 5e-2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.args) + (k.flash ? " flash" : ""));
        Net<> n(test::cpu_backend(), k.args);
        n.runner->set_flash_attention_enabled(k.flash);
        const Outputs plain = guided(*n.runner, run, false);
        EXPECT_EQ(plain.modes, std::vector<QwenImage21PrefixMode>(8, QwenImage21PrefixMode::off));

        tavrin_test::LogCapture log;
        Outputs cached;
        for (int i = 0; i < 4; ++i) {
            // The last call of the run is left running to look at the entries.
            cached.out.emplace_back();
            for (int c = 0; c < 2; ++c) {
                cached.out.back().push_back(
                    call(*n.runner, run.x[i], run.t[i], c == 0 ? run.cond : run.uncond, run.refs, (uint64_t)c + 1));
                cached.modes.push_back(n.runner->last_prefix_request().mode);
            }
        }
        EXPECT_EQ(cached.modes, captured_then_reused());
        for (uint64_t slot : {1, 2}) {
            for (int block = 0; block < 2; ++block) {
                for (const char* part : {"k", "v"}) {
                    const ggml_tensor* e = n.runner->prefix_cache_entry(entry_name(slot, "00", block, part));
                    ASSERT_NE(e, nullptr);
                    EXPECT_EQ(e->type, k.type);
                    EXPECT_EQ(std::vector<int64_t>(e->ne, e->ne + 4),
                              (std::vector<int64_t>{256, slot == 1 ? 13 : 11, 1, 1}));
                }
            }
            const std::string line = "Qwen Image 2.1: cached prefix " + std::to_string(slot) + " (" +
                                     std::to_string(slot == 1 ? 13 : 11) + " tokens, " + ggml_type_name(k.type) + ")";
            EXPECT_EQ(count_lines(log, TAVRIN_LOG_DEBUG, line), 1u) << log.dump();
        }
        n.runner->runner_end();
        for (int i = 0; i < 4; ++i) {
            for (int c = 0; c < 2; ++c) {
                SCOPED_TRACE("step " + std::to_string(i) + (c == 0 ? " cond" : " uncond"));
                const std::string name = std::string("cache:") + (c == 0 ? "cond" : "uncond");
                const Tensor<float>& got = cached.out[i][c];
                ASSERT_FALSE(got.empty());
                EXPECT_LE(max_abs_diff(got, plain.out[i][c]), k.tolerance);
                const double against = k.type == GGML_TYPE_F32 ? 1e-8 : 1e-5;
                for (const char* form : {":out", ":cached"}) {
                    const test::FixtureTensor want = io.get(name + form + std::to_string(i));
                    EXPECT_LT(test::agreement(got.values(), want.values).nmse, against) << form;
                }
            }
        }
    }
}

// Circular output changes the rotary table, so its entries live under their own key; the cached
// run still equals the uncached one.
TEST(QwenImage21PrefixCache, CircularOutputHasItsOwnKey) {
    const test::FixtureFile io("model/diffusion/qwen_image_2_1.io.safetensors");
    const GuidedRun run(io);
    Net<> n(test::cpu_backend(), "qwen_image_2_1_prefix_cache_type=f32");
    struct Case {
        bool x, y;
        const char* digits;
    } cases[] = {{true, false, "10"}, {false, true, "01"}, {true, true, "11"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.digits);
        n.runner->set_circular_axes(k.x, k.y);
        const Outputs plain = guided(*n.runner, run, false);
        for (int i = 0; i < 4; ++i) {
            for (int c = 0; c < 2; ++c) {
                const Tensor<float> got =
                    call(*n.runner, run.x[i], run.t[i], c == 0 ? run.cond : run.uncond, run.refs, (uint64_t)c + 1);
                EXPECT_EQ(n.runner->last_prefix_request().mode,
                          i == 0 ? QwenImage21PrefixMode::capture : QwenImage21PrefixMode::reuse);
                EXPECT_LE(max_abs_diff(got, plain.out[i][c]), 1e-5) << "step " << i;
            }
        }
        EXPECT_NE(n.runner->prefix_cache_entry(entry_name(1, k.digits, 1, "k")), nullptr);
        EXPECT_EQ(n.runner->prefix_cache_entry(entry_name(1, "00", 1, "k")), nullptr);
        n.runner->runner_end();
    }
    // Circular output changes what a step computes at all.
    n.runner->set_circular_axes(false, false);
    const Outputs flat = guided(*n.runner, run, false);
    n.runner->set_circular_axes(true, true);
    const Outputs wrapped = guided(*n.runner, run, false);
    EXPECT_GT(max_abs_diff(flat.out[0][0], wrapped.out[0][0]), 1e-3);
}

// Without the model argument or without a slot, every call runs uncached and nothing of the cache
// is kept or logged.
TEST(QwenImage21PrefixCache, OffWithoutArgumentOrSlot) {
    const test::FixtureFile io("model/diffusion/qwen_image_2_1.io.safetensors");
    const GuidedRun run(io);
    Net<> off(test::cpu_backend(), "qwen_image_2_1_prefix_cache=off");
    tavrin_test::LogCapture log;
    const Outputs o = guided(*off.runner, run, true);
    EXPECT_EQ(o.modes, std::vector<QwenImage21PrefixMode>(8, QwenImage21PrefixMode::off));
    EXPECT_FALSE(log.has_fragment("prefix")) << log.dump();

    Net<> on(test::cpu_backend(), "");
    const Outputs unslotted = guided(*on.runner, run, false);
    EXPECT_EQ(unslotted.modes, std::vector<QwenImage21PrefixMode>(8, QwenImage21PrefixMode::off));
    call(*on.runner, run.x[0], run.t[0], run.cond, run.refs, 0);
    EXPECT_EQ(on.runner->prefix_cache_entry(entry_name(1, "00", 0, "k")), nullptr);
    on.runner->runner_end();
}

// A slot whose entries were captured from another prompt or reference, or are of another type, is
// captured again: never served stale keys and values.
TEST(QwenImage21PrefixCache, AnotherPromptTypeOrReferenceUnderTheSlotIsCapturedAgain) {
    const test::FixtureFile io("model/diffusion/qwen_image_2_1.io.safetensors");
    const GuidedRun run(io);
    Net<> n(test::cpu_backend(), "");
    Cond other = run.cond;  // same rows and tags, other values
    for (float& v : other.context.values()) {
        v = -v;
    }
    std::vector<Tensor<float>> other_refs = run.refs;
    other_refs[0].values()[5] += 1.0f;
    struct Step {
        const char* what;
        const Cond& cond;
        const std::vector<Tensor<float>>& refs;
        bool flash;
        QwenImage21PrefixMode mode;
        ggml_type type;
    } steps[] = {
        {"capture", run.cond, run.refs, false, QwenImage21PrefixMode::capture, GGML_TYPE_F32},
        {"reuse", run.cond, run.refs, false, QwenImage21PrefixMode::reuse, GGML_TYPE_F32},
        {"other rows of the same shape", other, run.refs, false, QwenImage21PrefixMode::capture, GGML_TYPE_F32},
        {"reuse of the new rows", other, run.refs, false, QwenImage21PrefixMode::reuse, GGML_TYPE_F32},
        {"another token count", run.uncond, run.refs, false, QwenImage21PrefixMode::capture, GGML_TYPE_F32},
        {"another reference", other, other_refs, false, QwenImage21PrefixMode::capture, GGML_TYPE_F32},
        {"the automatic type turns F16", other, other_refs, true, QwenImage21PrefixMode::capture, GGML_TYPE_F16},
        {"reuse of F16", other, other_refs, true, QwenImage21PrefixMode::reuse, GGML_TYPE_F16},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        n.runner->set_flash_attention_enabled(s.flash);
        const Tensor<float> got = call(*n.runner, run.x[1], run.t[1], s.cond, s.refs, 1);
        EXPECT_EQ(n.runner->last_prefix_request().mode, s.mode);
        const ggml_tensor* e = n.runner->prefix_cache_entry(entry_name(1, "00", 1, "v"));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, s.type);
        EXPECT_EQ(e->ne[1], s.cond.context.shape()[1] == 7 ? 13 : 11);  // text rows + 8 reference tokens
        // Against the same call uncached, in a run of its own.
        Net<> plain(test::cpu_backend(), "qwen_image_2_1_prefix_cache=0");
        plain.runner->set_flash_attention_enabled(s.flash);
        const Tensor<float> want = call(*plain.runner, run.x[1], run.t[1], s.cond, s.refs, 1);
        EXPECT_LE(max_abs_diff(got, want), s.type == GGML_TYPE_F32 ? 1e-5 : 5e-3);
    }
    n.runner->runner_end();
}

// Drops the keys or values of one block from the capture, as a capture that came back incomplete.
class DroppingRunner : public tavrin::qwen::QwenImage21Runner {
public:
    using tavrin::qwen::QwenImage21Runner::QwenImage21Runner;
    GGMLRunnerContext get_context(ggml_cgraph* gf) override {
        GGMLRunnerContext c = tavrin::qwen::QwenImage21Runner::get_context(gf);
        auto keep = c.cache_tensor;
        c.cache_tensor = [keep](const std::string& name, ggml_tensor* t) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".1.v") != 0) {
                keep(name, t);
            }
        };
        return c;
    }
};

// Each fallback logs once per run, leaves the run's switch set, gives the uncached output, and
// is taken again in the next run.
TEST(QwenImage21PrefixCache, FlashRefusedAndIncompleteCaptureFallBackOncePerRun) {
    const test::FixtureFile io("model/diffusion/qwen_image_2_1.io.safetensors");
    const GuidedRun run(io);
    // A device that refuses ggml's fused attention (and is not the CPU backend, whose own kernel
    // would run): the automatic F16 cache falls back to F32.
    test::RefusingBackend refusing({GGML_OP_FLASH_ATTN_EXT}, "Refusing0", true);
    Net<> flash(refusing.get(), "");
    flash.runner->set_flash_attention_enabled(true);
    Net<DroppingRunner> dropping(test::cpu_backend(), "");
    Net<> plain(test::cpu_backend(), "qwen_image_2_1_prefix_cache=0");
    const Outputs want = guided(*plain.runner, run, false);
    struct Case {
        const char* what;
        tavrin::qwen::QwenImage21Runner* runner;
        tavrin_log_level_t level;
        const char* line;
        std::vector<QwenImage21PrefixMode> modes;
    } cases[] = {
        {"flash refused", flash.runner.get(), TAVRIN_LOG_DEBUG, kFlashLine, captured_then_reused()},
        {"incomplete capture",
         dropping.runner.get(),
         TAVRIN_LOG_WARN,
         kIncompleteLine,
         {QwenImage21PrefixMode::capture, QwenImage21PrefixMode::off, QwenImage21PrefixMode::off,
          QwenImage21PrefixMode::off, QwenImage21PrefixMode::off, QwenImage21PrefixMode::off,
          QwenImage21PrefixMode::off, QwenImage21PrefixMode::off}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE("run " + std::to_string(pass));
            tavrin_test::LogCapture log;
            Outputs got;
            for (int i = 0; i < 4; ++i) {
                got.out.emplace_back();
                for (int c = 0; c < 2; ++c) {
                    got.out.back().push_back(
                        call(*k.runner, run.x[i], run.t[i], c == 0 ? run.cond : run.uncond, run.refs, (uint64_t)c + 1));
                    got.modes.push_back(k.runner->last_prefix_request().mode);
                    EXPECT_LE(max_abs_diff(got.out[i][c], want.out[i][c]), 1e-5) << "step " << i;
                }
            }
            EXPECT_EQ(got.modes, k.modes);
            EXPECT_EQ(count_lines(log, k.level, k.line), 1u) << log.dump();
            if (k.runner == flash.runner.get()) {
                EXPECT_TRUE(k.runner->prefix_cache_f32_for_run());
                EXPECT_EQ(k.runner->last_prefix_request().type, GGML_TYPE_F32);
                EXPECT_EQ(k.runner->prefix_cache_entry(entry_name(2, "00", 1, "k"))->type, GGML_TYPE_F32);
            } else {
                EXPECT_TRUE(k.runner->prefix_cache_off_for_run());
                EXPECT_EQ(k.runner->prefix_cache_entry(entry_name(1, "00", 0, "k")), nullptr);
            }
            k.runner->runner_end();
        }
    }
}

// Out of memory on a device whose budget holds no weights: a call that caches retries once
// without the cache (and fails again here), later calls of the run no longer try, and an uncached
// call with an empty cache is not retried.
TEST(QwenImage21PrefixCache, OutOfMemoryRetriesWithoutTheCacheOncePerRun) {
    const test::FixtureFile io("model/diffusion/qwen_image_2_1.io.safetensors");
    const GuidedRun run(io);
    ggml_backend_ptr rpc0 = rpc_backend(0);
    Net<> n(rpc0.get(), "");
    n.runner->set_max_graph_vram_bytes(1);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("run " + std::to_string(pass));
        tavrin_test::LogCapture log;
        EXPECT_TRUE(call(*n.runner, run.x[0], run.t[0], run.cond, run.refs, 1).empty());
        EXPECT_EQ(n.runner->last_error(), GGMLRunner::kOutOfMemory);
        EXPECT_EQ(n.runner->last_prefix_request().mode, QwenImage21PrefixMode::off);  // the retry
        EXPECT_TRUE(n.runner->prefix_cache_off_for_run());
        EXPECT_TRUE(call(*n.runner, run.x[0], run.t[0], run.uncond, run.refs, 2).empty());
        EXPECT_EQ(count_lines(log, TAVRIN_LOG_WARN, kMemoryLine), 1u) << log.dump();
        n.runner->runner_end();
    }
    tavrin_test::LogCapture log;
    EXPECT_TRUE(call(*n.runner, run.x[0], run.t[0], run.cond, run.refs, 0).empty());
    EXPECT_FALSE(log.has_fragment(kMemoryLine));
    n.runner->runner_end();
}

// On a loopback RPC device with room for the weights and 2 MiB (the whole graph asks for the
// runner's headroom besides), the network runs segment by segment; the keys and values it captures
// are those of the whole graph, bit for bit, and so is the reusing call after it.
TEST(QwenImage21PrefixCache, SegmentedExecutionCapturesTheWholeGraphBits) {
    const test::FixtureFile io("model/diffusion/qwen_image_2_1.io.safetensors");
    const GuidedRun run(io);
    ggml_backend_ptr rpc0 = rpc_backend(0);
    Net<> whole(rpc0.get(), "qwen_image_2_1_prefix_cache_type=f32");
    Net<> cut(rpc0.get(), "qwen_image_2_1_prefix_cache_type=f32");
    std::map<std::string, ggml_tensor*> params;
    cut.runner->get_param_tensors(params, kPrefix);
    size_t weight_bytes = 0;
    for (const auto& [name, t] : params) {
        weight_bytes += ggml_nbytes(t);
    }
    cut.runner->set_max_graph_vram_bytes(weight_bytes + (2 << 20));
    tavrin_test::LogCapture log;
    std::vector<Tensor<float>> outs;
    for (Net<>* n : {&whole, &cut}) {
        for (int i = 0; i < 2; ++i) {
            outs.push_back(call(*n->runner, run.x[i], run.t[i], run.cond, run.refs, 1));
            ASSERT_FALSE(outs.back().empty()) << log.dump();
        }
    }
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "qwen_image_2_1 using")) << log.dump();
    EXPECT_TRUE(same_bits(outs[0], outs[2]));
    EXPECT_TRUE(same_bits(outs[1], outs[3]));
    for (int block = 0; block < 2; ++block) {
        for (const char* part : {"k", "v"}) {
            ggml_tensor* a = whole.runner->prefix_cache_entry(entry_name(1, "00", block, part));
            ggml_tensor* b = cut.runner->prefix_cache_entry(entry_name(1, "00", block, part));
            ASSERT_TRUE(a != nullptr && b != nullptr);
            std::vector<uint8_t> da(ggml_nbytes(a)), db(ggml_nbytes(b));
            ggml_backend_tensor_get(a, da.data(), 0, da.size());
            ggml_backend_tensor_get(b, db.data(), 0, db.size());
            EXPECT_EQ(da, db) << part << " of block " << block;
        }
    }
    whole.runner->runner_end();
    cut.runner->runner_end();
}

}  // namespace
