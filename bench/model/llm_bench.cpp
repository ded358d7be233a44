// A 256-token prompt through a language-model text encoder shaped like Qwen2.5-VL-7B's text model
// (width 3584, MLP 18944, 28 query / 4 key-value heads of 128, biased q/k/v, M-RoPE), cut to 4
// layers, random F16 weights made here, on the CPU backend through the runner the engine uses. The
// token table keeps 4096 rows: a lookup costs the same at any height and the full one is 1 GiB.
// "flash:1" runs attention on the fused kernel, as the engine does on the CPU unless told
// otherwise; "flash:0" on explicit products. "shape:1" is a small model for a quick check that the
// benchmark runs (width 512, 2 layers, 64 tokens): --benchmark_filter=LLMEncode/shape:1.
// The same work in PyTorch: bench/model/torch_llm_reference.py [threads] [repeats] [--small].
//
// LLMConditioner runs the same encoder (its token table at the full 152064 rows, so the Qwen
// tokenizer's ids fit) through the whole LLM conditioner with the Qwen Image recipe: tokenization
// of template and prompt, prompt weights, the causal mask, the encoder's final output, the cut of
// the 34 template tokens. The prompt is grown word by word until the encoder input is 256 tokens
// (the same input length as LLMEncode). Counters: tokenization and encoding time per condition (ms)
// and the process's peak resident size (MiB). The peer is torch_llm_reference.py --conditioner,
// which times QwenImagePipeline.encode_prompt on the same truncated encoder.
//
// LLMConditionerEdit conditions a Qwen Image edit prompt with one 1024x1024 reference: the recipe
// sizes it as the published edit pipeline does, to 392x392 (196 image tokens), the Qwen2.5-VL-7B vision tower at full
// size (32 blocks of width 1280 in 16 heads, MLP 3420, windows of 112 pixels with full attention in blocks 7, 15, 23
// and 31, merger to 3584) encodes it, and the text model above (4 layers at full width) reads the edit template, the
// image tokens and the prompt. Counters: the tower's time on the prepared image, the rest (sizing, preparation,
// tokenization, the text model) and the peak resident size. "shape:1" is a small tower and text model for a quick
// check. The peer is torch_llm_reference.py --edit (QwenImageEditPlusPipeline.encode_prompt on the same modules, handed
// the 384x384 image its pipeline makes of the reference, which its processor takes to 392x392). TAVRIN_BENCH_PROFILE=1
// prints the time of one encoding by operation and the slowest node shapes.
//
// MingImageEncode runs the Ming-Image text encoder at the released widths (the "bailing_moe"
// backbone 2048 wide with 16/4 heads and 256 experts of 512, the "qwen2" connector 1536 wide, 256
// queries, conditions of 2560 and 3840) cut to two backbone layers (a dense one, then an expert
// layer) and two connector layers, on a 77-token prompt (335 positions with the query frame), F16
// weights (the learned queries F32), the fused attention. The token table keeps 4096 rows with the
// query ids at its end. Counters: peak resident size. "shape:1" is a small encoder for a quick
// check. The peer is bench/model/torch_ming_image_te_reference.py (the fixture script's torch
// encoder at the same sizes, PyTorch float32).
//
// LLaDAImageEncode runs LLaDA-Image's conditioning of an edit stage by stage, as the conditioner
// does: a 77-token prompt (embedding pass, query former over its embeddings, the LLaDA2 language
// model over the prompt and 256 query rows under the placeholder mask, text projection) and one
// 1024 x 768 reference (halved bilinearly to 512 x 384, mapped to -1..1, 768 SigVQ tokens). Sizes:
// the connectors at the published ones (256 queries of 2048, one block; six projection blocks to
// 2560; SigVQ 40 blocks of 1536 over 16384 codes, prior 4096), the language model at full width
// (2048, 16/4 heads of 128, 256 experts of 512, a dense first layer) cut to 4 layers with a
// 4096-row token table (the placeholder is its last row). F16 matrices, F32 vectors and routers,
// random values. Counters: each stage's time (ms), the total, the peak resident size.
// TAVRIN_BENCH_SMALL=1 keeps the widths but cuts the experts to 16, the projection to 2 blocks
// and SigVQ to 2 blocks (a check that the benchmark runs). The peer is
// bench/model/torch_llada_image_te_reference.py (the fixture script's torch modules and a
// transformers BailingHybrid LLaDA2 of the same sizes, PyTorch float32); both side by side:
// bench/model/compare_llada_image_te.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/peak_rss.h"
#include "conditioning/llada_image_conditioner.h"
#include "conditioning/llm_conditioner.h"
#include "core/graph/static_residency_manager.h"
#include "core/tensor/tensor_numeric.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "model/te/llada_image_te.h"
#include "model/te/llm.h"
#include "model/te/ming_image_te.h"
#include "common/bench_isa.h"
#include "node_profile.h"
#include "tavrin.h"
#include "text_encoder_bench_util.h"

namespace {

using tavrin_bench::peak_rss_mib;

using namespace te_bench;

struct Shape {
    int64_t hidden, intermediate, heads, kv_heads, layers, vocab, tokens;
};

TensorStorageMap qwen_catalog(const Shape& s, const std::string& p) {
    const int64_t head = 128;
    TensorStorageMap c;
    add_record(c, p + "model.embed_tokens.weight", GGML_TYPE_F16, s.hidden, s.vocab);
    add_record(c, p + "model.norm.weight", GGML_TYPE_F32, s.hidden);
    for (int64_t i = 0; i < s.layers; ++i) {
        const std::string l = p + "model.layers." + std::to_string(i) + ".";
        add_record(c, l + "input_layernorm.weight", GGML_TYPE_F32, s.hidden);
        add_record(c, l + "post_attention_layernorm.weight", GGML_TYPE_F32, s.hidden);
        add_record(c, l + "self_attn.q_proj.weight", GGML_TYPE_F16, s.hidden, s.heads * head);
        add_record(c, l + "self_attn.q_proj.bias", GGML_TYPE_F32, s.heads * head);
        for (const char* kv : {"k_proj", "v_proj"}) {
            add_record(c, l + "self_attn." + kv + ".weight", GGML_TYPE_F16, s.hidden, s.kv_heads * head);
            add_record(c, l + "self_attn." + kv + ".bias", GGML_TYPE_F32, s.kv_heads * head);
        }
        add_record(c, l + "self_attn.o_proj.weight", GGML_TYPE_F16, s.heads * head, s.hidden);
        add_record(c, l + "mlp.gate_proj.weight", GGML_TYPE_F16, s.hidden, s.intermediate);
        add_record(c, l + "mlp.up_proj.weight", GGML_TYPE_F16, s.hidden, s.intermediate);
        add_record(c, l + "mlp.down_proj.weight", GGML_TYPE_F16, s.intermediate, s.hidden);
    }
    return c;
}

void BM_LLMEncode(benchmark::State& state) {
    const Shape shape =
        state.range(0) == 0 ? Shape{3584, 18944, 28, 4, 4, 4096, 256} : Shape{512, 1024, 4, 2, 2, 1024, 64};
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::llm::LLMRunner runner(tavrin::llm::LLMArch::QWEN2_5_VL, cpu.get(), qwen_catalog(shape, "te."), "te", false,
                                  manager);
    runner.set_flash_attention_enabled(state.range(1) != 0);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    if (!runner.valid() || !place_random_weights(runner, *manager, cpu.get())) {
        state.SkipWithError("cannot set up the encoder");
        return;
    }
    std::vector<int> ids((size_t)shape.tokens);
    for (size_t i = 0; i < ids.size(); ++i) {
        ids[i] = (int)((i * 37 + 11) % (size_t)shape.vocab);
    }
    const tavrin::Tensor<int> prompt({shape.tokens}, ids);
    const int threads = bench_threads();
    runner.compute(threads, prompt, {}, {}, {}, false, false);  // warm-up: buffers, plan
    for (auto _ : state) {
        tavrin::Tensor<float> out = runner.compute(threads, prompt, {}, {}, {}, false, false);
        if (out.empty()) {
            state.SkipWithError("the encoder failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
    state.counters["tokens"] = (double)shape.tokens;
    if (tavrin_bench::bench_profile()) {
        tavrin_bench::NodeProfile profile;
        tavrin_set_backend_eval_callback(&tavrin_bench::NodeProfile::callback, &profile);
        const bool ok = !runner.compute(threads, prompt, {}, {}, {}, false, false).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            std::string label = "LLMEncode shape ";
            label += std::to_string(state.range(0));
            label += state.range(1) != 0 ? ", flash" : ", explicit attention";
            label += ", threads ";
            label += std::to_string(threads);
            profile.print(label);
        }
    }
}
BENCHMARK(BM_LLMEncode)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"shape", "flash"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Small random values in every weight of a conditioner or runner, filled a block of rows at a time
// (the full token table is half a billion values).
template <typename Holder>
bool place_weights(Holder& holder, tavrin::StaticResidencyManager& manager, ggml_backend_t cpu) {
    std::map<std::string, ggml_tensor*> tensors;
    holder.get_param_tensors(tensors);
    std::vector<ggml_tensor*> all;
    for (auto& [name, t] : tensors) {
        all.push_back(t);
    }
    if (!manager.add_params(all, cpu)) {
        return false;
    }
    uint32_t state = 7;
    for (auto& [name, t] : tensors) {
        const bool norm = name.find("norm") != std::string::npos;
        const int64_t width = t->ne[0], rows = ggml_nrows(t);
        const int64_t block = std::max<int64_t>(1, (1 << 20) / width);
        std::vector<float> v;
        std::vector<uint8_t> bytes;
        for (int64_t r = 0; r < rows; r += block) {
            const int64_t n = std::min(block, rows - r);
            v.resize((size_t)(n * width));
            for (float& x : v) {
                state = state * 1664525u + 1013904223u;
                x = norm ? 1.0f : ((float)(state >> 8) / 16777216.0f - 0.5f) * 0.07f;
            }
            const size_t row_bytes = ggml_row_size(t->type, width);
            bytes.resize(row_bytes * (size_t)n);
            if (t->type == GGML_TYPE_F32) {
                std::memcpy(bytes.data(), v.data(), bytes.size());
            } else {
                ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, n, width, nullptr);
            }
            ggml_backend_tensor_set(t, bytes.data(), (size_t)r * row_bytes, bytes.size());
        }
    }
    return true;
}

// The tower's weight records under `p` ("...visual."), as stored (the patch convolution folded to
// [p, p, 2, 3 * width]).
void add_vision_records(TensorStorageMap& c, const std::string& p, int64_t width, int64_t mlp, int64_t depth,
                        int64_t out) {
    TensorStorage patch;
    patch.name = p + "patch_embed.proj.weight";
    patch.type = GGML_TYPE_F16;
    patch.n_dims = 4;
    patch.ne[0] = 14;
    patch.ne[1] = 14;
    patch.ne[2] = 2;
    patch.ne[3] = 3 * width;
    c.insert({patch.name, patch});
    for (int64_t i = 0; i < depth; ++i) {
        const std::string b = p + "blocks." + std::to_string(i) + ".";
        add_record(c, b + "norm1.weight", GGML_TYPE_F32, width);
        add_record(c, b + "norm2.weight", GGML_TYPE_F32, width);
        add_record(c, b + "attn.qkv.weight", GGML_TYPE_F16, width, 3 * width);
        add_record(c, b + "attn.qkv.bias", GGML_TYPE_F32, 3 * width);
        add_record(c, b + "attn.proj.weight", GGML_TYPE_F16, width, width);
        add_record(c, b + "attn.proj.bias", GGML_TYPE_F32, width);
        for (const char* m : {"gate_proj", "up_proj"}) {
            add_record(c, b + "mlp." + m + ".weight", GGML_TYPE_F16, width, mlp);
            add_record(c, b + "mlp." + m + ".bias", GGML_TYPE_F32, mlp);
        }
        add_record(c, b + "mlp.down_proj.weight", GGML_TYPE_F16, mlp, width);
        add_record(c, b + "mlp.down_proj.bias", GGML_TYPE_F32, width);
    }
    add_record(c, p + "merger.ln_q.weight", GGML_TYPE_F32, width);
    add_record(c, p + "merger.mlp.0.weight", GGML_TYPE_F16, 4 * width, 4 * width);
    add_record(c, p + "merger.mlp.0.bias", GGML_TYPE_F32, 4 * width);
    add_record(c, p + "merger.mlp.2.weight", GGML_TYPE_F16, 4 * width, out);
    add_record(c, p + "merger.mlp.2.bias", GGML_TYPE_F32, out);
}

void BM_LLMConditioner(benchmark::State& state) {
    Shape shape =
        state.range(0) == 0 ? Shape{3584, 18944, 28, 4, 4, 152064, 256} : Shape{512, 1024, 4, 2, 2, 152064, 64};
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    static const TokenizerConfig no_file(nullptr);
    std::unique_ptr<LLMEmbedder> conditioner;
    try {
        conditioner = std::make_unique<LLMEmbedder>(cpu.get(), qwen_catalog(shape, "text_encoders.llm."),
                                                    VERSION_QWEN_IMAGE, false, manager, no_file);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    conditioner->set_flash_attention_enabled(state.range(1) != 0);
    conditioner->set_cpu_product(tavrin_bench::bench_cpu_product());
    if (!place_weights(*conditioner, *manager, cpu.get())) {
        state.SkipWithError("cannot set up the encoder");
        return;
    }
    // The prompt: words until template + prompt + closing are `tokens` long.
    const std::string head =
        "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial "
        "relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";
    const std::string tail = "<|im_end|>\n<|im_start|>assistant\n";
    const char* const words[] = {" a",    " red", " cat",   " sits", " on",    " the",
                                 " blue", " mat", " under", " warm", " light", ","};
    std::string prompt = "A";
    auto count = [&](const std::string& text) {
        return (int64_t)conditioner->tokenize(text, {0, 0}, 0, kLLMUnlimitedLength, false, "").ids.size();
    };
    for (size_t i = 0; count(head + prompt + tail) < shape.tokens; ++i) {
        prompt += words[i % (sizeof(words) / sizeof(words[0]))];
    }
    const int64_t tokens = count(head + prompt + tail);
    ConditionerParams params;
    params.text = prompt;
    const int threads = bench_threads();
    if (conditioner->get_learned_condition(threads, params).empty()) {  // warm-up: buffers, plan
        state.SkipWithError("the conditioner failed");
        return;
    }
    using clock = std::chrono::steady_clock;
    double tokenize_ms = 0.0, total_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const LLMEmbedder::Tokens t =
            conditioner->tokenize(head + prompt + tail, {(int)head.size(), (int)(head.size() + prompt.size())}, 0,
                                  kLLMUnlimitedLength, false, "");
        const auto t1 = clock::now();
        TavrinCondition cond = conditioner->get_learned_condition(threads, params);
        const auto t2 = clock::now();
        if (cond.empty() || t.ids.empty()) {
            state.SkipWithError("the conditioner failed");
            return;
        }
        benchmark::DoNotOptimize(cond.c_crossattn.data());
        tokenize_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        total_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = (double)state.iterations();
    state.counters["threads"] = threads;
    state.counters["tokens"] = (double)tokens;
    state.counters["tokenize_ms"] = tokenize_ms / n;
    state.counters["encode_ms"] = (total_ms - tokenize_ms) / n;
    state.counters["total_ms"] = total_ms / n;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_LLMConditioner)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"shape", "flash"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LLMConditionerEdit(benchmark::State& state) {
    const bool full = state.range(0) == 0;
    const Shape shape = full ? Shape{3584, 18944, 28, 4, 4, 152064, 0} : Shape{512, 1024, 4, 2, 2, 152064, 0};
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    TensorStorageMap catalog = qwen_catalog(shape, "text_encoders.llm.");
    add_vision_records(catalog, "text_encoders.llm.visual.", full ? 1280 : 128, full ? 3420 : 256, full ? 32 : 2,
                       shape.hidden);
    static const TokenizerConfig no_file(nullptr);
    std::unique_ptr<LLMEmbedder> conditioner;
    try {
        conditioner = std::make_unique<LLMEmbedder>(cpu.get(), catalog, VERSION_QWEN_IMAGE, true, manager, no_file);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    conditioner->set_flash_attention_enabled(state.range(1) != 0);
    conditioner->set_cpu_product(tavrin_bench::bench_cpu_product());
    if (!conditioner->llm()->enable_vision || !place_weights(*conditioner, *manager, cpu.get())) {
        state.SkipWithError("cannot set up the encoder and its vision tower");
        return;
    }
    // A 1024x1024 reference of smooth colours.
    tavrin::Tensor<float> reference({1024, 1024, 3, 1});
    for (int64_t i = 0; i < reference.numel(); ++i) {
        reference.values()[(size_t)i] = (float)((i * 7919) % 1024) / 1023.0f;
    }
    const std::vector<tavrin::Tensor<float>> references = {reference};
    ConditionerParams params;
    params.text = "Replace the sky with a warm sunset and keep the lighthouse, the rocks and the waves as they are";
    params.ref_images = &references;
    const int threads = bench_threads();
    LLMConditioningCapture capture;
    params.capture = &capture;
    if (conditioner->get_learned_condition(threads, params).empty()) {  // warm-up: buffers, plan
        state.SkipWithError("the conditioner failed");
        return;
    }
    params.capture = nullptr;
    const int64_t tokens = (int64_t)capture.token_ids.size();
    const int64_t image_tokens = capture.image_spans.empty() ? 0 : capture.image_spans[0].tokens;
    // The tower alone on an image of the size the recipe prepares (392x392).
    const tavrin::Tensor<float> prepared = llm_vision_cover_input(
        reference, llm_vision_target_size(1024, 1024, 28, LLMVisionResize::area, 147456, 147456), true);
    using clock = std::chrono::steady_clock;
    double total_ms = 0.0, vision_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        TavrinCondition cond = conditioner->get_learned_condition(threads, params);
        const auto t1 = clock::now();
        state.PauseTiming();
        const auto v0 = clock::now();
        const bool tower = !conditioner->llm()->encode_image_outputs(threads, prepared).empty();
        const auto v1 = clock::now();
        state.ResumeTiming();
        if (cond.empty() || !tower) {
            state.SkipWithError("the conditioner failed");
            return;
        }
        benchmark::DoNotOptimize(cond.c_crossattn.data());
        total_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        vision_ms += std::chrono::duration<double, std::milli>(v1 - v0).count();
    }
    const double n = (double)state.iterations();
    state.counters["threads"] = threads;
    state.counters["tokens"] = (double)tokens;
    state.counters["image_tokens"] = (double)image_tokens;
    state.counters["vision_ms"] = vision_ms / n;
    state.counters["text_ms"] = (total_ms - vision_ms) / n;
    state.counters["total_ms"] = total_ms / n;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_LLMConditionerEdit)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"shape", "flash"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The Ming-Image encoder record of the benchmark: released widths (shape 0) or a small one (1).
tavrin::ming_image_te::MingImageTEConfig ming_params(bool small) {
    tavrin::ming_image_te::MingImageTEConfig p;
    bool vision = false;
    p.backbone = tavrin::llm::probe_llm_config(TensorStorageMap(), "", tavrin::llm::LLMArch::BAILING_MOE, vision);
    p.connector = tavrin::llm::probe_llm_config(TensorStorageMap(), "", tavrin::llm::LLMArch::QWEN2, vision);
    p.backbone.num_layers = 2;
    p.backbone.vocab_size = 4096;
    p.connector.num_layers = 2;
    if (small) {
        p.backbone.hidden_size = 256;
        p.backbone.intermediate_size = 512;
        p.backbone.num_heads = 2;
        p.backbone.num_kv_heads = 1;
        p.backbone.num_experts = 16;
        p.backbone.moe_intermediate_size = 64;
        p.connector.hidden_size = 128;
        p.connector.intermediate_size = 256;
        p.connector.head_dim = 64;
        p.connector.num_heads = 2;
        p.connector.num_kv_heads = 1;
        p.caption_dim = 256;
        p.diffusion_dim = 384;
    }
    p.direct_layer_a = 1;
    p.direct_layer_b = 2;
    p.query_id = 4093;
    p.query_start_id = 4094;
    p.query_end_id = 4095;
    return p;
}

void BM_MingImageEncode(benchmark::State& state) {
    const bool small = state.range(0) == 1;
    const tavrin::ming_image_te::MingImageTEConfig p = ming_params(small);
    const std::string prefix = "te";
    // The records of the encoder's own parameters: F16 matrices, F32 norms and queries.
    TensorStorageMap catalog;
    {
        tavrin::ming_image_te::MingImageTextModel shape_only(p);
        ggml_init_params ip = {4096 * ggml_tensor_overhead(), nullptr, true};
        ggml_context_ptr ctx(ggml_init(ip));
        if (!shape_only.init(ctx.get(), TensorStorageMap(), prefix)) {
            state.SkipWithError("cannot describe the encoder");
            return;
        }
        std::map<std::string, ggml_tensor*> tensors;
        shape_only.get_param_tensors(tensors, prefix);
        for (const auto& [name, t] : tensors) {
            TensorStorage ts;
            ts.name = name;
            ts.n_dims = ggml_n_dims(t);
            ts.type = ts.n_dims >= 2 && name.find("query_tokens") == std::string::npos ? GGML_TYPE_F16 : GGML_TYPE_F32;
            for (int d = 0; d < 4; ++d) {
                ts.ne[d] = t->ne[d];
            }
            catalog.insert({name, ts});
        }
    }
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<tavrin::ming_image_te::MingImageTextRunner> runner;
    try {
        runner = std::make_unique<tavrin::ming_image_te::MingImageTextRunner>(cpu.get(), catalog, prefix, p, manager);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    runner->set_flash_attention_enabled(true);
    runner->set_cpu_product(tavrin_bench::bench_cpu_product());
    if (!place_random_weights(*runner, *manager, cpu.get())) {
        state.SkipWithError("cannot place the weights");
        return;
    }
    std::vector<int> ids(77);
    for (size_t i = 0; i < ids.size(); ++i) {
        ids[i] = (int)((i * 37 + 11) % 4000);
    }
    const int threads = bench_threads();
    runner->compute(threads, ids);  // warm-up
    for (auto _ : state) {
        tavrin::Tensor<float> out = runner->compute(threads, ids);
        if (out.empty()) {
            state.SkipWithError("the encoder failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (tavrin_bench::bench_profile()) {
        tavrin_bench::NodeProfile profile;
        tavrin_set_backend_eval_callback(&tavrin_bench::NodeProfile::callback, &profile);
        const bool ok = !runner->compute(threads, ids).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print("MingImageEncode shape " + std::to_string(state.range(0)) + ", threads " +
                          std::to_string(threads));
        }
    }
}
BENCHMARK(BM_MingImageEncode)->Arg(0)->Arg(1)->ArgName("shape")->Unit(benchmark::kMillisecond)->UseRealTime();

// The records of a block's own parameters under `prefix`: F16 matrices and expert stacks, F32
// vectors, routers (`f32` names) and learned queries.
template <typename Block>
bool add_block_records(TensorStorageMap& catalog, Block& block, const std::string& prefix,
                       const std::vector<std::string>& f32) {
    ggml_init_params ip = {16384 * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    if (!block.init(ctx.get(), TensorStorageMap(), prefix)) {
        return false;
    }
    std::map<std::string, ggml_tensor*> tensors;
    block.get_param_tensors(tensors, prefix);
    for (const auto& [name, t] : tensors) {
        TensorStorage ts;
        ts.name = name;
        ts.n_dims = ggml_n_dims(t);
        bool keep = ts.n_dims < 2;
        for (const std::string& f : f32) {
            keep = keep || name.find(f) != std::string::npos;
        }
        ts.type = keep ? GGML_TYPE_F32 : GGML_TYPE_F16;
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d];
        }
        catalog.insert({name, ts});
    }
    return true;
}

// Prints the library's warnings and errors, so a runner that refuses its records says why.
void print_problems(tavrin_log_level_t level, const char* text, void*) {
    if (level >= TAVRIN_LOG_WARN) {
        std::fprintf(stderr, "%s", text);
    }
}

void BM_LLaDAImageEncode(benchmark::State& state) {
    tavrin_set_log_callback(print_problems, nullptr);
    const char* small_env = std::getenv("TAVRIN_BENCH_SMALL");
    const bool small = small_env != nullptr && std::strcmp(small_env, "1") == 0;
    constexpr int64_t kVocab = 4096, kPromptTokens = 77, kWidth = 1024, kHeight = 768;
    // The row's own prefix: the language model's probe takes every name that starts with it, so a
    // short one such as "te" would also count the text projection's blocks as its layers.
    const std::string kLLMPrefix = "text_encoders.llm";
    bool vision = false;
    tavrin::llm::LLMConfig lm =
        tavrin::llm::probe_llm_config(TensorStorageMap(), "", tavrin::llm::LLMArch::LLADA2_MOE, vision);
    lm.num_layers = 4;
    lm.vocab_size = kVocab;
    LLaDAImageTextSizes sizes;
    if (small) {
        lm.num_experts = 16;
        sizes.text_projection.num_layers = 2;
        sizes.sigvq.num_layers = 2;
    }
    sizes.pad_id = (int)kVocab - 1;

    TensorStorageMap catalog;
    {
        tavrin::llm::LLM shape_only(lm, false);
        tavrin::llada_image_te::QueryFormerModel qf(sizes.query_former);
        tavrin::llada_image_te::TextProjectionModel tp(sizes.text_projection);
        tavrin::llada_image_te::SigVQModel sq(sizes.sigvq);
        if (!add_block_records(catalog, shape_only, kLLMPrefix, {"mlp.gate.weight"}) ||
            !add_block_records(catalog, qf, "queryformer", {"meta_queries"}) ||
            !add_block_records(catalog, tp, "text_projection", {}) || !add_block_records(catalog, sq, "sigvq", {})) {
            state.SkipWithError("cannot describe the models");
            return;
        }
    }
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::llm::LLMRunner llm(tavrin::llm::LLMArch::LLADA2_MOE, cpu.get(), catalog, kLLMPrefix, false, manager);
    tavrin::llada_image_te::QueryFormerRunner query_former(cpu.get(), catalog, "queryformer", manager,
                                                           sizes.query_former);
    tavrin::llada_image_te::TextProjectionRunner projection(cpu.get(), catalog, "text_projection", manager,
                                                            sizes.text_projection);
    tavrin::llada_image_te::SigVQRunner sigvq(cpu.get(), catalog, "sigvq", manager, sizes.sigvq);
    if (!llm.valid() || !query_former.valid() || !projection.valid() || !sigvq.valid()) {
        state.SkipWithError("a runner refused its records");
        return;
    }
    const auto product = tavrin_bench::bench_cpu_product();
    for (GGMLRunner* r : std::initializer_list<GGMLRunner*>{&llm, &query_former, &projection, &sigvq}) {
        r->set_flash_attention_enabled(true);
        r->set_cpu_product(product);
    }
    if (!place_weights(llm, *manager, cpu.get()) || !place_weights(query_former, *manager, cpu.get()) ||
        !place_weights(projection, *manager, cpu.get()) || !place_weights(sigvq, *manager, cpu.get())) {
        state.SkipWithError("cannot place the weights");
        return;
    }

    std::vector<int> ids((size_t)kPromptTokens);
    for (size_t i = 0; i < ids.size(); ++i) {
        ids[i] = (int)((i * 37 + 11) % (size_t)(kVocab - 1));
    }
    const int64_t n_queries = sizes.query_former.num_queries, n_total = kPromptTokens + n_queries;
    const tavrin::Tensor<int> prompt({kPromptTokens}, ids);
    const tavrin::Tensor<int> full({n_total}, LLaDAImageEmbedder::placeholder_ids(ids, sizes.pad_id, n_queries));
    const tavrin::Tensor<float> mask({n_total, n_total}, LLaDAImageEmbedder::attention_mask(kPromptTokens, n_queries));
    tavrin::Tensor<float> reference({kWidth, kHeight, 3, 1});
    for (int64_t i = 0; i < reference.numel(); ++i) {
        reference.values()[(size_t)i] = (float)((i * 7919) % 1024) / 1023.0f;
    }
    const auto [rw, rh] = LLaDAImageEmbedder::reference_size((int)kWidth, (int)kHeight);
    const int threads = bench_threads();

    using clock = std::chrono::steady_clock;
    double ms[6] = {};  // embeddings, query former, language model, projection, reference, SigVQ
    const auto encode = [&](double* into) {
        auto t = clock::now();
        const auto lap = [&](int stage) {
            const auto now = clock::now();
            if (into != nullptr) {
                into[stage] += std::chrono::duration<double, std::milli>(now - t).count();
            }
            t = now;
        };
        tavrin::Tensor<float> embeds = llm.compute_input_embeds(threads, prompt);
        lap(0);
        tavrin::Tensor<float> queries = embeds.empty() ? embeds : query_former.compute(threads, embeds);
        lap(1);
        if (queries.empty()) {
            return false;
        }
        tavrin::llm::LLMRunner::Embeds spliced;
        spliced.emplace_back((int)kPromptTokens, std::move(queries));
        const tavrin::Tensor<float> hidden =
            llm.compute(threads, full, mask, spliced, {(int)(llm.config.num_layers + 1)}, false, true);
        lap(2);
        const tavrin::Tensor<float> context = hidden.empty() ? hidden : projection.compute(threads, hidden);
        lap(3);
        tavrin::Tensor<float> resized =
            tavrin::ops::interpolate(reference, {rw, rh, 3, 1}, tavrin::ops::InterpolateMode::Bilinear, false, false);
        for (float& v : resized.values()) {
            v = v * 2.0f - 1.0f;
        }
        lap(4);
        const tavrin::Tensor<float> tokens = sigvq.compute(threads, resized);
        lap(5);
        benchmark::DoNotOptimize(context.data());
        benchmark::DoNotOptimize(tokens.data());
        return !context.empty() && !tokens.empty();
    };
    if (!encode(nullptr)) {  // warm-up: buffers, plans
        state.SkipWithError("the encoding failed");
        return;
    }
    for (auto _ : state) {
        if (!encode(ms)) {
            state.SkipWithError("the encoding failed");
            return;
        }
    }
    const double n = (double)state.iterations();
    const char* names[6] = {"embed_ms", "queryformer_ms", "llm_ms", "projection_ms", "reference_ms", "sigvq_ms"};
    double total = 0.0;
    for (int i = 0; i < 6; ++i) {
        state.counters[names[i]] = ms[i] / n;
        total += ms[i] / n;
    }
    state.counters["total_ms"] = total;
    state.counters["threads"] = threads;
    state.counters["sigvq_tokens"] = (double)((rw / sizes.sigvq.patch_size) * (rh / sizes.sigvq.patch_size));
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    state.SetLabel(small ? "small (16 experts, 2 projection and 2 SigVQ blocks)" : "published connectors, LM 4 layers");
    if (tavrin_bench::bench_profile()) {
        tavrin_bench::NodeProfile profile;
        tavrin_set_backend_eval_callback(&tavrin_bench::NodeProfile::callback, &profile);
        const bool ok = encode(nullptr);
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(std::string("LLaDAImageEncode") + (small ? " small" : "") + ", threads " +
                          std::to_string(threads));
        }
    }
}
BENCHMARK(BM_LLaDAImageEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
