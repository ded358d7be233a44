// The SentencePiece model reader: bytes are refused with a reason (an exception naming the file) or
// read; a read Unigram model becomes a tokenizer that encodes a short prompt. Neither stops the
// process, hangs or exhausts the memory.
#include <exception>
#include <string>
#include <vector>

#include "../model_io/fuzz_input.h"
#include "core/base/log.h"
#include "tokenizers/sentencepiece_model.h"
#include "tokenizers/unigram_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_ggml();
    tavrin_set_log_callback([](tavrin_log_level_t, const char*, void*) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const SentencePieceModel model =
            parse_sentencepiece_model(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.model");
        T5UniGramTokenizer tokenizer(true, unigram_spec_from_sentencepiece(model, 3, "fuzz.model"));
        std::vector<int> ids;
        std::string error;
        (void)tokenizer.encode("a photo of a cat, \xE4\xB8\x80\xE5\x8F\xAA  qq</s><extra_id_0>", ids, nullptr, &error);
    } catch (const std::exception&) {
    }
    return 0;
}
