// The T5 and UMT5 tokenizers read from a user's files: a SentencePiece model (spiece.model), a
// tokenizer.json with a Unigram model, or a folder holding either (a diffusers folder's
// tokenizer/). Everything the file says is checked before use; a file outside the supported form
// is refused with a message naming it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tokenizers/sentencepiece_model.h"
#include "tokenizers/t5_unigram_tokenizer.h"

// The pipeline transformers' T5Tokenizer builds from a SentencePiece model: the precompiled rules
// when the model has them, words cut at white space, Metaspace, and the control and unknown pieces
// plus `extra_ids` sentinel tokens ("<extra_id_N>", appended after the pieces, the highest N first)
// as added tokens. The unknown id is the model's own (transformers fixes it at T5's 2, which in a
// UMT5 vocabulary is "<s>"). Throws std::runtime_error naming `name` for a BPE model or one with
// byte fallback.
UnigramSpec unigram_spec_from_sentencepiece(const SentencePieceModel& model, int extra_ids, const std::string& name);

// A tokenizer.json with a Unigram model, the Precompiled, Strip and Replace normalisers and a
// Metaspace pre-tokenizer (alone or after WhitespaceSplit); throws std::runtime_error("<path>: <reason>") for anything
// else.
UnigramSpec unigram_spec_from_tokenizer_json(const std::string& path);

// The file to read in `path`: the path itself when it is a file, else the folder's tokenizer.json
// (when it holds a Unigram model) or spiece.model; "" when the folder has neither.
std::string find_unigram_tokenizer_file(const std::string& path);

// The T5 (false) or UMT5 (true) tokenizer from `path` (a file or a folder, as above). The ids must
// fit the text encoder's `vocab_rows` embedding rows (a value <= 0 skips that check). Throws
// std::runtime_error naming the file.
std::shared_ptr<T5UniGramTokenizer> load_unigram_tokenizer(const std::string& path, bool umt5, int64_t vocab_rows);
