// A bounded reader of SentencePiece model files (spiece.model, a protocol-buffer ModelProto): the
// pieces with their scores and types, the model type, the special ids and the normaliser settings.
// Every count, length and value is checked against the bytes that remain and against fixed bounds
// before anything is allocated; a file that breaks a rule is refused with a message naming it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SentencePieceModel {
    enum class Type { unigram = 1, bpe = 2, word = 3, character = 4 };
    enum class PieceType { normal = 1, unknown = 2, control = 3, user_defined = 4, unused = 5, byte = 6 };
    struct Piece {
        std::string text;
        float score = 0.0f;
        PieceType type = PieceType::normal;
    };

    std::vector<Piece> pieces;  // a piece's id is its index
    Type type = Type::unigram;
    bool byte_fallback = false;
    int32_t unk_id = 0;
    int32_t bos_id = 1;
    int32_t eos_id = 2;
    int32_t pad_id = -1;
    std::string precompiled_charsmap;  // the normaliser's rules (empty: identity)
    bool add_dummy_prefix = true;
    bool remove_extra_whitespaces = true;
    bool escape_whitespaces = true;
};

// Bounds of a file: the largest published models have about 256,000 pieces in 5 MB.
constexpr size_t kMaxSentencePieceFileBytes = 64u << 20;
constexpr size_t kMaxSentencePieces = 1u << 21;
constexpr size_t kMaxSentencePieceBytes = 1024;  // one piece's text

// Parses the bytes of a model; throws std::runtime_error("<name>: <reason>") for a malformed file,
// a bound exceeded, a model type other than Unigram or BPE, or ids that name no piece.
SentencePieceModel parse_sentencepiece_model(std::string_view bytes, const std::string& name);
// Reads and parses a file (a regular file of at most kMaxSentencePieceFileBytes).
SentencePieceModel read_sentencepiece_model(const std::string& path);
