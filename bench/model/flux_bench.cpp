// Flux at the published width (3072, 24 heads of 128, MLP ratio 4) over 4096 image and 512 text
// tokens (a 1024x1024 image), random weights in F16 and in Q8_0 (linear weights quantised; norms
// and biases F32) on the CPU backend with the fused attention:
//   BM_FluxBlocks  one double-stream block followed by one single-stream block
//                  (tavrin::flux::DoubleStreamBlock, tavrin::flux::SingleStreamBlock in a runner of their own);
//   BM_FluxStep    one denoising call of tavrin::flux::FluxRunner cut to 2 double and 4 single blocks
//                  (the whole 19/38 network does not fit in memory in float32 on the PyTorch
//                  side), with the time per block from a profiled evaluation and the call
//                  extrapolated to 19/38 blocks; BM_ChromaStep the same call of a Chroma network
//                  (the published 64 -> 5120 x 5 approximator instead of the time, vector and
//                  guidance embedders, pruned modulation, the text mask over 512 tokens).
//   BM_Flux3Step   one denoising call of tavrin::flux3::Flux3Runner at its published width (context 20480,
//                  MLP 9216) cut to 1 mode block per segment and 4 single blocks over a 64 x 64
//                  latent of 128 channels (a 1024 x 1024 image) and 512 text tokens, the time per
//                  block from a profiled evaluation (by the weights each node reads) and the call
//                  extrapolated to 5 mode and 28 single blocks.
//   BM_RadianceHead Chroma Radiance's pixel head at its published size (token width 3072, pixel
//                  width 64, MLP ratio 4, 4 blocks, 8 frequencies) at patch 16 over a 1024 x 1024
//                  image: the 4096 token states in, the embedder, the blocks with their per-token
//                  weights generated from the states, the final 3 x 3 convolution.
// The same work in PyTorch: bench/model/torch_flux_reference.py (diffusers' blocks, or
// FluxTransformer2DModel(num_layers=2, num_single_layers=4)); bench/model/compare_flux.sh runs both
// at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its
// own so that the reported peak resident size is its own. TAVRIN_BENCH_PROFILE=1 prints the time
// of one evaluation by operation and the slowest node shapes. TAVRIN_BENCH_ISA=avx2 times the AVX2
// kernels; TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the steps' linear layers on the BF16 product, =f32 on
// the exact F32 product (unset: the default, the integer product for Q8_0 weights);
// TAVRIN_BENCH_LINEAR=ggml puts them on ggml's own product (for Q8_0 weights its activations
// quantised to Q8_0 blocks) while every other operation keeps its own kernel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/static_residency_manager.h"
#include "family_step.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/flux3.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

// TAVRIN_BENCH_LINEAR=ggml: the linear layers on ggml's product; the label's note.
std::string apply_bench_linear() {
    const char* env = std::getenv("TAVRIN_BENCH_LINEAR");
    const bool ggml = env != nullptr && std::strcmp(env, "ggml") == 0;
    ggml_ext_set_cpu_linear_enabled(!ggml);
    return ggml ? ", linear on ggml's product" : "";
}

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::GroupProfile;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;
using tavrin_bench::WeightBlockProfile;

constexpr int64_t kHidden = 3072, kHeads = 24, kImageTokens = 4096, kTextTokens = 512;
const std::string kDouble = "double_blocks.0", kSingle = "single_blocks.0";

tavrin::flux::StreamBlockOptions block_options() {
    tavrin::flux::StreamBlockOptions o;
    o.hidden_size = kHidden;
    o.num_heads = kHeads;
    o.qkv_bias = true;
    return o;
}

// The two blocks in a runner: the image and text tokens through the double block, then joined
// (text first) through the single block.
class FluxBlocksRunner : public GGMLRunner {
public:
    FluxBlocksRunner(ggml_backend_t backend, const TensorStorageMap& catalog,
                     std::shared_ptr<DeviceResidencyManager> manager)
        : GGMLRunner(backend, std::move(manager)), double_block_(block_options()), single_block_(block_options()) {
        ok_ = double_block_.init(get_params_ctx(), catalog, kDouble) &&
              single_block_.init(get_params_ctx(), catalog, kSingle);
    }
    std::string get_desc() override { return "flux_blocks"; }
    bool ok() const { return ok_; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
        double_block_.get_param_tensors(tensors, kDouble);
        single_block_.get_param_tensors(tensors, kSingle);
    }

    tavrin::Tensor<float> run(int n_threads, const tavrin::Tensor<float>& img, const tavrin::Tensor<float>& txt,
                              const tavrin::Tensor<float>& vec, const std::vector<float>& pe) {
        auto result = GGMLRunner::compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(4096);
                ggml_tensor* img_t = make_input_tensor(img);
                ggml_tensor* txt_t = make_input_tensor(txt);
                ggml_tensor* vec_t = make_input_tensor(vec);
                ggml_tensor* pe_t = ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, 2, 2, kHidden / kHeads / 2,
                                                       kImageTokens + kTextTokens);
                set_backend_tensor_data(pe_t, pe.data());
                GGMLRunnerContext rc = get_context(gf);
                std::vector<tavrin::flux::ModulationOut> img_mods, txt_mods;
                auto [i, t] = double_block_.forward(&rc, img_t, txt_t, vec_t, pe_t, nullptr, img_mods, txt_mods);
                ggml_tensor* joined = ggml_concat(rc.ctx, t, i, 1);
                ggml_build_forward_expand(gf, single_block_.forward(&rc, joined, vec_t, pe_t, nullptr, {}));
                return gf;
            },
            n_threads, false);
        return take_output_tensor(std::move(result), 3);
    }

private:
    tavrin::flux::DoubleStreamBlock double_block_;
    tavrin::flux::SingleStreamBlock single_block_;
    bool ok_ = false;
};

// The catalog a checkpoint with its matrices in `linear_type` would give.
TensorStorageMap blocks_catalog(ggml_type linear_type) {
    tavrin::flux::DoubleStreamBlock d(block_options());
    tavrin::flux::SingleStreamBlock s(block_options());
    ggml_init_params params = {ggml_tensor_overhead() * 256, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    const TensorStorageMap empty;
    d.init(ctx.get(), empty, kDouble);
    s.init(ctx.get(), empty, kSingle);
    std::map<std::string, ggml_tensor*> tensors;
    d.get_param_tensors(tensors, kDouble);
    s.get_param_tensors(tensors, kSingle);
    return catalog_of(tensors, linear_type);
}

// The rotary table of Flux's position ids: text at 0, the 64 x 64 image grid on axes 1 and 2.
std::vector<float> flux_table() {
    tavrin::rope::Ids ids;
    tavrin::rope::gen_flux_position_ids(ids, 128, 128, 2, 1, 3, (int)kTextTokens, {}, 1.0f, {},
                                        tavrin::rope::RefIndexMode::FIXED, false);
    return tavrin::rope::embed_nd(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {16, 56, 56});
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_FluxBlocks(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    FluxBlocksRunner runner(backend.get(), blocks_catalog(type), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    if (!runner.ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the blocks could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    const tavrin::Tensor<float> img = pattern({kHidden, kImageTokens, 1}, 2654435761u),
                                txt = pattern({kHidden, kTextTokens, 1}, 40503u), vec = pattern({kHidden, 1}, 7919u);
    const std::vector<float> pe = flux_table();
    if (runner.run(bench_threads(), img, txt, vec, pe).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.run(bench_threads(), img, txt, vec, pe));
    }
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !runner.run(bench_threads(), img, txt, vec, pe).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One denoising call of the whole network cut to 2 double and 4 single blocks

constexpr int kStepDoubles = 2, kStepSingles = 4, kFullDoubles = 19, kFullSingles = 38;
const std::string kPrefix = "model.diffusion_model";

tavrin::flux::FluxConfig step_config(bool chroma = false) {
    tavrin::flux::FluxConfig c = tavrin::flux::probe_flux_config(TensorStorageMap{}, kPrefix, VERSION_FLUX);
    c.depth = kStepDoubles;
    c.depth_single_blocks = kStepSingles;
    c.guidance_embed = !chroma;
    c.distilled_guidance = chroma;
    return c;
}

// The catalog a single file of the network with its matrices in `linear_type` would give.
TensorStorageMap step_catalog(ggml_backend_t backend, ggml_type linear_type, bool chroma = false) {
    tavrin::flux::FluxRunner shape_only(backend, TensorStorageMap{}, kPrefix, step_config(chroma));
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// state.range(0): 0 F16, 1 Q8_0.
void run_step(benchmark::State& state, bool chroma) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::flux::FluxRunner runner(backend.get(), step_catalog(backend.get(), type, chroma), kPrefix,
                                    step_config(chroma), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const std::string linear_note = apply_bench_linear();
    // A 1024 x 1024 image: a 128 x 128 latent of 16 channels, 4096 tokens; 512 text tokens.
    const tavrin::Tensor<float> x = pattern({128, 128, 16, 1}, 2654435761u), t({1}, {0.5f}),
                                context = pattern({4096, kTextTokens, 1}, 40503u), y = pattern({768, 1}, 7919u),
                                guidance({1}, {3.5f});
    // Chroma: the text mask (the first 64 tokens visible) in place of the pooled vector.
    std::vector<float> mask_values(kTextTokens, -1e30f);
    std::fill(mask_values.begin(), mask_values.begin() + 64, 0.0f);
    const tavrin::Tensor<float> mask({kTextTokens}, mask_values);
    FluxExtra extra;
    extra.guidance = &guidance;
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.y = chroma ? &mask : &y;
    p.extra = extra;
    if (runner.compute(bench_threads(), p).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    double total_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = NodeProfile::Clock::now();
        benchmark::DoNotOptimize(runner.compute(bench_threads(), p));
        total_ms += std::chrono::duration<double, std::milli>(NodeProfile::Clock::now() - start).count();
        ++runs;
    }
    const std::string label = std::string(chroma ? "Chroma " : "") + ggml_type_name(type) + ", threads " +
                              std::to_string(bench_threads()) + linear_note;
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    // Time per block from one profiled evaluation, and the call scaled to 19 double and 38 single
    // blocks by those shares.
    GroupProfile profile;
    tavrin_set_backend_eval_callback(&GroupProfile::callback, &profile);
    const bool ok = !runner.compute(bench_threads(), p).empty();
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    if (!ok || runs == 0) {
        return;
    }
    const double prelude = profile.group("flux.prelude"), doubles = profile.group("flux.double_blocks."),
                 singles = profile.group("flux.single_blocks."), rest = profile.pending;
    const double measured = prelude + doubles + singles + rest;
    const double d = doubles / kStepDoubles, s = singles / kStepSingles;
    const double mean = total_ms / runs;
    const double full = mean * (prelude + rest + kFullDoubles * d + kFullSingles * s) / measured;
    std::printf(
        "== %s: call %.0f ms (mean of %d); per block (profiled, share of the call): double %.0f ms, single "
        "%.0f ms, prelude %.0f ms, final %.0f ms; a 19/38 step extrapolated: %.1f s\n",
        label.c_str(), mean, runs, mean * d / measured, mean * s / measured, mean * prelude / measured,
        mean * rest / measured, full / 1000.0);
    state.counters["step_19_38_s"] = full / 1000.0;
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

void BM_FluxStep(benchmark::State& state) {
    run_step(state, false);
}

void BM_ChromaStep(benchmark::State& state) {
    run_step(state, true);
}

// ---------------------------------------------------------------------------------------------
// Flux.3: one denoising call at the published width (3072, 24 heads of 128, context 20480, MLP
// 9216) cut to 1 mode block per segment and 4 single blocks (the 5.5 B network does not fit in
// memory in float32 on the PyTorch side), over a 1024 x 1024 image (a 64 x 64 latent of 128
// channels, 4096 tokens) and 512 text tokens.

constexpr int kFlux3Mode = 1, kFlux3Singles = 4, kFlux3FullMode = 5, kFlux3FullSingles = 28;

tavrin::flux3::Flux3Config flux3_config() {
    tavrin::flux3::Flux3Config c;
    c.depth = kFlux3Mode;
    c.single_depth = kFlux3Singles;
    return c;
}

TensorStorageMap flux3_catalog(ggml_backend_t backend, ggml_type linear_type) {
    tavrin::flux3::Flux3Runner shape_only(backend, TensorStorageMap{}, kPrefix, flux3_config());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// The step has no graph-cut marks, so its profile goes by the weights a node reads: "mode" (the
// image and the text mode blocks), "single", "final" (the last layer) and "prelude" (embeddings and
// modulations).
std::string flux3_block_of_weight(const std::string& name) {
    if (name.find(".single_blocks.") != std::string::npos) {
        return "single";
    }
    if (name.find("mode_blocks.") != std::string::npos) {
        return "mode";
    }
    return name.find(".final_layer.") != std::string::npos ? "final" : "prelude";
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_Flux3Step(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::flux3::Flux3Runner runner(backend.get(), flux3_catalog(backend.get(), type), kPrefix, flux3_config(),
                                      manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const std::string linear_note = apply_bench_linear();
    const tavrin::Tensor<float> x = pattern({64, 64, 128, 1}, 2654435761u), t({1}, {0.5f}),
                                context = pattern({20480, kTextTokens, 1}, 40503u);
    Flux3Extra extra;
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.extra = extra;
    if (runner.compute(bench_threads(), p).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    double total_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = NodeProfile::Clock::now();
        benchmark::DoNotOptimize(runner.compute(bench_threads(), p));
        total_ms += std::chrono::duration<double, std::milli>(NodeProfile::Clock::now() - start).count();
        ++runs;
    }
    const std::string label =
        std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads()) + linear_note;
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    WeightBlockProfile profile{kPrefix, flux3_block_of_weight};
    tavrin_set_backend_eval_callback(&WeightBlockProfile::callback, &profile);
    const bool ok = !runner.compute(bench_threads(), p).empty();
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    if (!ok || runs == 0) {
        return;
    }
    double measured = 0.0;
    for (const auto& [b, ms] : profile.by_block) {
        measured += ms;
    }
    const double mean = total_ms / runs, share = mean / measured;
    const double prelude = profile.by_block["prelude"] * share, final_ms = profile.by_block["final"] * share;
    const double mode = profile.by_block["mode"] * share / kFlux3Mode,
                 single = profile.by_block["single"] * share / kFlux3Singles;
    const double full = prelude + final_ms + kFlux3FullMode * mode + kFlux3FullSingles * single;
    std::printf(
        "== %s: Flux.3 call %.0f ms (mean of %d); per block (profiled, share of the call): image + text mode "
        "blocks %.0f ms, single %.0f ms, prelude %.0f ms, final %.0f ms; a 5/28 step extrapolated: %.1f s\n",
        label.c_str(), mean, runs, mode, single, prelude, final_ms, full / 1000.0);
    state.counters["step_5_28_s"] = full / 1000.0;
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

// ---------------------------------------------------------------------------------------------
// Chroma Radiance's pixel head: the part of the pixel path after the trunk, at its published size.

constexpr int kRadiancePatch = 16, kRadianceSide = 1024, kRadianceDepth = 4;
constexpr int64_t kNerfWidth = 64, kNerfRatio = 4, kNerfFreqs = 8;
constexpr int64_t kRadianceTokens = (kRadianceSide / kRadiancePatch) * (kRadianceSide / kRadiancePatch);

class RadianceHeadRunner : public GGMLRunner {
public:
    RadianceHeadRunner(ggml_backend_t backend, const TensorStorageMap& catalog,
                       std::shared_ptr<DeviceResidencyManager> manager)
        : GGMLRunner(backend, std::move(manager)), embedder_(3, kNerfWidth, kNerfFreqs), final_(kNerfWidth, 3) {
        ok_ = embedder_.init(get_params_ctx(), catalog, "nerf_image_embedder") &&
              final_.init(get_params_ctx(), catalog, "nerf_final_layer_conv");
        for (int i = 0; i < kRadianceDepth; ++i) {
            blocks_.emplace_back(kHidden, kNerfWidth, (int32_t)kNerfRatio);
            ok_ = ok_ && blocks_.back().init(get_params_ctx(), catalog, block_name(i));
        }
    }
    std::string get_desc() override { return "radiance_head"; }
    bool ok() const { return ok_; }
    static std::string block_name(int i) { return "nerf_blocks." + std::to_string(i); }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
        embedder_.get_param_tensors(tensors, "nerf_image_embedder");
        final_.get_param_tensors(tensors, "nerf_final_layer_conv");
        for (int i = 0; i < kRadianceDepth; ++i) {
            blocks_[i].get_param_tensors(tensors, block_name(i));
        }
    }

    // x [W, H, 3, 1] pixels, s [3072, T] token states, dct [F^2, P^2] -> [W, H, 3, 1].
    tavrin::Tensor<float> run(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& s,
                              const tavrin::Tensor<float>& dct) {
        auto result = GGMLRunner::compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(4096);
                ggml_tensor* x_t = make_input_tensor(x);
                ggml_tensor* s_t = make_input_tensor(s);
                ggml_tensor* dct_t = make_input_tensor(dct);
                GGMLRunnerContext rc = get_context(gf);
                ggml_context* g = rc.ctx;
                const int P = kRadiancePatch;
                const int64_t side = kRadianceSide / P, T = side * side;
                ggml_tensor* pix = dit_patchify(g, x_t, P, P, true);  // [3 P^2, T, 1]
                pix = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, pix, (int64_t)P * P, 3, T), 1, 0, 2, 3));
                ggml_tensor* f = embedder_.forward(&rc, pix, dct_t);  // [N, P^2, T]
                for (tavrin::flux::NerfGLUBlock& b : blocks_) {
                    f = b.forward(&rc, f, s_t);
                }
                f = ggml_cont(g, ggml_permute(g, f, 1, 0, 2, 3));  // [P^2, N, T]
                f = ggml_reshape_3d(g, f, (int64_t)P * P * kNerfWidth, T, 1);
                f = dit_unpatchify(g, f, side, side, P, P, true);  // [W, H, N, 1]
                ggml_build_forward_expand(gf, final_.forward(&rc, f));
                return gf;
            },
            n_threads, false);
        return take_output_tensor(std::move(result), 4);
    }

private:
    tavrin::flux::NerfEmbedder embedder_;
    std::vector<tavrin::flux::NerfGLUBlock> blocks_;
    tavrin::flux::NerfFinalLayerConv final_;
    bool ok_ = false;
};

TensorStorageMap radiance_head_catalog(ggml_backend_t backend, ggml_type linear_type) {
    RadianceHeadRunner shape_only(backend, TensorStorageMap{}, std::make_shared<tavrin::StaticResidencyManager>());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors);
    return catalog_of(tensors, linear_type);
}

// state.range(0): 0 F16, 1 Q8_0 (the matrices: the embedder and the weight generators).
void BM_RadianceHead(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    RadianceHeadRunner runner(backend.get(), radiance_head_catalog(backend.get(), type), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    if (!runner.ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the pixel head could not be set up");
        return;
    }
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const std::string linear_note = apply_bench_linear();
    const tavrin::Tensor<float> x = pattern({kRadianceSide, kRadianceSide, 3, 1}, 2654435761u),
                                s = pattern({kHidden, kRadianceTokens}, 40503u),
                                dct({kNerfFreqs * kNerfFreqs, (int64_t)kRadiancePatch * kRadiancePatch},
                                    tavrin::flux::nerf_dct_table(kRadiancePatch, (int)kNerfFreqs));
    if (runner.run(bench_threads(), x, s, dct).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.run(bench_threads(), x, s, dct));
    }
    const std::string label = std::string("Radiance head ") + ggml_type_name(type) + ", threads " +
                              std::to_string(bench_threads()) + linear_note;
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !runner.run(bench_threads(), x, s, dct).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}

}  // namespace

BENCHMARK(BM_FluxBlocks)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FluxStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Flux3Step)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChromaStep)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RadianceHead)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
