// Tokenizing one 10,000-word prompt with each built-in tokenizer and with tokenizer.json files
// (construction excluded), a prompt of 3,800 special tokens, and the construction of each tokenizer.
// tokenizers_reference.py times the same prompt with the Python peers (tokenizers, sentencepiece, mistral-common).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

// The same words as tokenizers_reference.py: 10,000 words cycling through a mixed list, a comma
// after every seventh word and a full stop after every 23rd.
std::string long_prompt() {
    static const char* kWords[] = {
        "a",    "photo", "of",   "(masterpiece:1.2)", "cat", "sitting",    "on",   "the",      "windowsill,", "golden",
        "hour", "light", "2024", "ultra-detailed",    "猫",  "東京タワー", "café", "[lowres]", "don't",       "🐱"};
    std::string out;
    for (int i = 0; i < 10000; ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += kWords[i % 20];
        if (i % 7 == 6) {
            out += ',';
        }
        if (i % 23 == 22) {
            out += '.';
        }
    }
    return out;
}

// The SenseNova-U1 conditioner's case: 3,800 image-slot tokens in one prompt.
std::string special_token_prompt() {
    std::string out = "<|im_start|>user\n";
    for (int i = 0; i < 3800; ++i) {
        out += "<img>";
    }
    return out + "<|im_end|>";
}

using Factory = std::unique_ptr<Tokenizer> (*)();

void BM_Encode(benchmark::State& state, Factory make) {
    const std::string prompt = long_prompt();
    std::unique_ptr<Tokenizer> tokenizer = make();
    std::vector<int> ids;
    for (auto _ : state) {
        tokenizer->encode(prompt, ids, nullptr, nullptr);
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["tokens"] = static_cast<double>(ids.size());
}

void BM_EncodeSpecialTokens(benchmark::State& state) {
    const std::string prompt = special_token_prompt();
    SenseNovaU1Tokenizer tokenizer;
    std::vector<int> ids;
    for (auto _ : state) {
        tokenizer.encode(prompt, ids, nullptr, nullptr);
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["tokens"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_EncodeSpecialTokens)->Unit(benchmark::kMillisecond);

void BM_Construct(benchmark::State& state, Factory make) {
    for (auto _ : state) {
        std::unique_ptr<Tokenizer> t = make();
        benchmark::DoNotOptimize(t.get());
    }
}

std::unique_ptr<Tokenizer> make_clip() {
    return std::make_unique<CLIPTokenizer>(49407);
}
std::unique_ptr<Tokenizer> make_qwen2() {
    return std::make_unique<Qwen2Tokenizer>();
}
std::unique_ptr<Tokenizer> make_mistral() {
    return std::make_unique<MistralTokenizer>();
}
std::unique_ptr<Tokenizer> make_gemma() {
    return std::make_unique<GemmaTokenizer>();
}
std::unique_ptr<Tokenizer> make_t5() {
    return std::make_unique<T5UniGramTokenizer>(false);
}

// tokenizer.json files from the vocabulary set-up directory.
std::unique_ptr<Tokenizer> make_hf_clip() {
    return std::make_unique<HFTokenizer>(TAVRIN_VOCAB_DIR "/clip_tokenizer.json");
}
std::unique_ptr<Tokenizer> make_hf_qwen3() {
    return std::make_unique<HFTokenizer>(TAVRIN_VOCAB_DIR "/qwen3/tokenizer.json");
}
std::unique_ptr<Tokenizer> make_hf_gemma3() {
    return std::make_unique<HFTokenizer>(TAVRIN_VOCAB_DIR "/gemma3/tokenizer.json");
}

#define TOKENIZER_BENCH(name)                                                       \
    BENCHMARK_CAPTURE(BM_Encode, name, make_##name)->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_Construct, name, make_##name)->Unit(benchmark::kMillisecond)->Iterations(3);

TOKENIZER_BENCH(clip)
TOKENIZER_BENCH(qwen2)
TOKENIZER_BENCH(mistral)
TOKENIZER_BENCH(gemma)
TOKENIZER_BENCH(t5)
TOKENIZER_BENCH(hf_clip)
TOKENIZER_BENCH(hf_qwen3)
TOKENIZER_BENCH(hf_gemma3)

}  // namespace
