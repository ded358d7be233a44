// A tokenizer read from a Hugging Face tokenizer.json file: BPE models with the Replace, NFC and
// Lowercase normalizers, Split and ByteLevel pre-tokenizers, Replace, ByteLevel, ByteFallback and
// Fuse decoders, and Roberta, Template and ByteLevel post-processors. Anything else is refused at
// load time with a message that names it; nothing is approximated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tokenizers/tokenizer.h"

class HFTokenizer : public Tokenizer {
public:
    // Throws std::runtime_error("tokenizer.json: <reason>") for anything outside the supported
    // subset or malformed; JSON syntax and type errors propagate as the JSON library's exceptions.
    explicit HFTokenizer(const std::string& path);
    ~HFTokenizer() override;

    std::string decode_token(int id) const override;  // "" for an unknown id
    void add_special_token(const std::string& token) override;
    // Added tokens first (in the raw text, then in the normalised text), then normalisation,
    // pre-tokenisation and merges. Tokens registered with add_special_token are recognised only when
    // `on_piece` is set, and each occurrence is offered to it.
    bool encode(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece,
                std::string* error) override;
    // Special ids dropped, the file's decoder steps applied, pieces joined (with blanks when the file
    // has no decoder).
    bool decode(const std::vector<int>& ids, std::string& text, std::string* error) const override;

    int token_to_id(const std::string& token) const;  // -1 when unknown
    // The "additional_special_tokens" of a tokenizer_config.json; throws std::runtime_error.
    void add_configured_special_tokens(const std::string& path);
    void set_padding(int pad_id, bool pad_left);
    // Every id must be below the text encoder's embedding rows; throws std::runtime_error.
    void validate_vocab_size(int64_t rows) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};
