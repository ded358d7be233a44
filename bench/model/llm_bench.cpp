// A 256-token prompt through a language-model text encoder shaped like Qwen2.5-VL-7B's text model
// (width 3584, MLP 18944, 28 query / 4 key-value heads of 128, biased q/k/v, M-RoPE), cut to 4
// layers, random F16 weights made here, on the CPU backend through the runner the engine uses. The
// token table keeps 4096 rows: a lookup costs the same at any height and the full one is 1 GiB.
// "flash:1" runs attention on the fused kernel, as the engine does on the CPU unless told
// otherwise; "flash:0" on explicit products. "shape:1" is a small model for a quick check that the
// benchmark runs (width 512, 2 layers, 64 tokens): --benchmark_filter=LLMEncode/shape:1.
// The same work in PyTorch: bench/model/torch_llm_reference.py [threads] [repeats] [--small].
// TAVRIN_BENCH_PROFILE=1 prints the time of one encoding by operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "model/te/llm.h"
#include "node_profile.h"
#include "tavrin.h"
#include "text_encoder_bench_util.h"

namespace {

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
    LLM::LLMRunner runner(LLM::LLMArch::QWEN2_5_VL, cpu.get(), qwen_catalog(shape, "te."), "te", false, manager);
    runner.set_flash_attention_enabled(state.range(1) != 0);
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

}  // namespace
