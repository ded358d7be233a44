/*
 * Hands out the embedded data sets as std::string copies. A data set is the byte range between its
 * start symbol and its _end symbol, so it needs no terminating zero and may contain zero bytes;
 * two equal addresses give an empty string. Each call copies the whole range, so callers that use
 * the text repeatedly do better to keep it.
 */
#include "tokenizers/vocab_data.h"

// Symbols of the assembler file that embeds the data sets (vocab_data.S, made by CMake).
#define TAVRIN_VOCAB_SYMBOLS(name)               \
    extern "C" const char tavrin_vocab_##name[]; \
    extern "C" const char tavrin_vocab_##name##_end[];
// C linkage keeps the names unmangled, so they match the assembler's labels. A name declared and
// used here without a label there fails at link time.
TAVRIN_VOCAB_SYMBOLS(clip_merges)
TAVRIN_VOCAB_SYMBOLS(qwen2_merges)
TAVRIN_VOCAB_SYMBOLS(mistral_merges)
TAVRIN_VOCAB_SYMBOLS(mistral_vocab)
TAVRIN_VOCAB_SYMBOLS(t5_tokenizer)
TAVRIN_VOCAB_SYMBOLS(umt5_tokenizer)
TAVRIN_VOCAB_SYMBOLS(gemma_merges)
TAVRIN_VOCAB_SYMBOLS(gemma_vocab)
#undef TAVRIN_VOCAB_SYMBOLS

#define TAVRIN_VOCAB_COPY(name) std::string(tavrin_vocab_##name, tavrin_vocab_##name##_end)

const char* const kUmt5VocabHint =
    "no UMT5 vocabulary: give the text encoder's tokenizer with --tokenizer PATH (its spiece.model or "
    "tokenizer.json, or the folder holding it, such as a diffusers folder's tokenizer/), or load the "
    "diffusers folder itself with -m";

std::string load_clip_merges() {
    return TAVRIN_VOCAB_COPY(clip_merges);
}
std::string load_qwen2_merges() {
    return TAVRIN_VOCAB_COPY(qwen2_merges);
}
std::string load_mistral_merges() {
    return TAVRIN_VOCAB_COPY(mistral_merges);
}
std::string load_mistral_vocab_json() {
    return TAVRIN_VOCAB_COPY(mistral_vocab);
}
std::string load_t5_tokenizer_json() {
    return TAVRIN_VOCAB_COPY(t5_tokenizer);
}
std::string load_umt5_tokenizer_json() {
    return TAVRIN_VOCAB_COPY(umt5_tokenizer);
}
std::string load_gemma_merges() {
    return TAVRIN_VOCAB_COPY(gemma_merges);
}
std::string load_gemma_vocab_json() {
    return TAVRIN_VOCAB_COPY(gemma_vocab);
}
