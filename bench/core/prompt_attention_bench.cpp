// Prompt attention parsing of 1 MB prompts: nested brackets with text at every level (every
// closing bracket reweights everything inside it), unclosed nesting, and flat text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/base/prompt_attention.h"

namespace {

// Feeds synthetic prompts of at most 1 MiB to the attention parser, varying how deep the brackets
// nest and whether they are closed. Two builders make the text, one by mirroring opening and
// closing pieces and the other by repeating a unit, and a shared loop times the parse. Each prompt
// is a function-local static, so repeated calls by the benchmark library reuse it.
constexpr size_t kPromptBytes = 1 << 20;

std::string nested(const std::string& open, const std::string& close) {
    std::string s;
    // Rounds down to whole levels: "(word " and ")" take 7 bytes, giving 149796 levels and 1048572
    // bytes. The two pieces must not both be empty.
    const size_t levels = kPromptBytes / (open.size() + close.size());
    s.reserve(kPromptBytes);
    for (size_t i = 0; i < levels; ++i)
        s += open;
    for (size_t i = 0; i < levels; ++i)
        s += close;
    return s;
}

std::string repeated(const std::string& unit) {
    std::string s;
    // The unit must not be empty, or the size would never grow and the loop never end.
    while (s.size() + unit.size() <= kPromptBytes)
        s += unit;
    return s;
}

void run(benchmark::State& state, const std::string& prompt) {
    for (auto _ : state) {
        auto result = parse_prompt_attention(prompt);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(prompt.size()));
}

void BM_NestedParensWithText(benchmark::State& state) {
    static const std::string p = nested("(word ", ")");
    run(state, p);
}
void BM_NestedMixedBracketsWithText(benchmark::State& state) {
    // The closing piece starts with the square bracket because that one was opened last.
    static const std::string p = nested("(a [b ", "] )");
    run(state, p);
}
void BM_NestedWeightsWithText(benchmark::State& state) {
    static const std::string p = nested("(a ", ":1.05)");
    run(state, p);
}
void BM_NestedBareBrackets(benchmark::State& state) {
    // Two brackets per side and 262144 levels nest 524288 deep with no text between.
    static const std::string p = nested("((", "))");
    run(state, p);
}
void BM_UnclosedNesting(benchmark::State& state) {
    static const std::string p = repeated("(a [b ");
    run(state, p);
}
void BM_FlatTextWithEmphasis(benchmark::State& state) {
    static const std::string p = repeated("a photo of a (cat:1.2), [blurry] BREAK ");
    run(state, p);
}

}  // namespace

BENCHMARK(BM_NestedParensWithText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedMixedBracketsWithText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedWeightsWithText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedBareBrackets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnclosedNesting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatTextWithEmphasis)->Unit(benchmark::kMillisecond);
