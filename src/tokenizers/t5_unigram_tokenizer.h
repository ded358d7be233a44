// The T5 and UMT5 tokenizer: a Unigram language model over the built-in tokenizer.json documents or
// over a user's file (spiece.model or a Unigram tokenizer.json, read by unigram_files.h). The
// segmentation of a word is the one with the highest total piece score (Viterbi over a byte trie of
// the pieces); characters without a piece become the unknown token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizers/tokenizer.h"

// Standard base64 (a tokenizer.json's precompiled_charsmap); false on a character outside the
// alphabet.
bool base64_decode(const std::string& in, std::string& out);

class MetaspacePreTokenizer {
public:
    MetaspacePreTokenizer(std::string replacement = " ", bool add_prefix_space = true)
        : replacement(std::move(replacement)), add_prefix_space(add_prefix_space) {}

    // Blanks become `replacement`, with one more in front when add_prefix_space is set; a trailing
    // blank vanishes.
    std::string tokenize(const std::string& text) const;

    std::string replacement;
    bool add_prefix_space;
};

// Bytes to ids of a fixed set of strings. walk() steps one byte from a node: the trie holds a node
// per prefix, children sorted by byte.
class ByteTrie {
public:
    // Builds from (text, value) pairs; a repeated text keeps the value that sorts first.
    void build(std::vector<std::pair<std::string, int>> entries);
    static constexpr uint32_t kRoot = 0;
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t walk(uint32_t node, unsigned char byte) const;
    int value(uint32_t node) const { return nodes_[node].value; }
    bool empty() const { return nodes_.size() <= 1; }

private:
    struct Node {
        uint32_t first_child = 0;
        uint32_t child_count = 0;
        int value = -1;
    };
    std::vector<Node> nodes_;
    std::vector<unsigned char> labels_;  // labels_[i] is the byte leading to nodes_[i]
    uint32_t root_children_[256];        // the root's child per byte (kNone when absent)
};

// SentencePiece's precompiled normalisation rules (NFKC and its clean-ups for T5): a double-array
// trie over UTF-8 prefixes whose values index NUL-terminated replacement texts.
class PrecompiledCharsMap {
public:
    // From the decoded blob: a little-endian uint32 trie size, the trie units, the replacement texts.
    // A blob that does not hold that layout leaves the map empty (and returns false).
    bool load(const std::string& blob);
    bool empty() const { return units_.empty(); }
    // The replacement of the longest rule at `pos` and the number of input bytes it covers; without a
    // rule, the character itself (a malformed byte becomes U+FFFD, one byte consumed).
    std::pair<std::string_view, size_t> normalize_prefix(const std::string& text, size_t pos) const;

private:
    std::vector<uint32_t> units_;
    std::string replacements_;
};

// A Unigram tokenizer read from a file, in the form of a tokenizer.json pipeline: normaliser steps,
// the Metaspace pre-tokenizer, the (piece, score) vocabulary and the added tokens, which are
// matched in the raw text before anything else.
struct UnigramSpec {
    struct Step {
        enum class Kind { precompiled, strip, replace_blank_runs, replace } kind = Kind::strip;
        bool left = false;    // strip: Unicode white space at the start
        bool right = false;   // strip: Unicode white space at the end
        std::string pattern;  // replace: the literal text
        std::string content;  // replace, replace_blank_runs: the replacement
    };
    enum class Prepend { always, first, never };

    std::vector<std::pair<std::string, float>> pieces;
    int32_t unk_id = 0;
    std::string charsmap;  // decoded precompiled rules, read by the precompiled step
    std::vector<Step> normalizer;
    std::string replacement = "\xE2\x96\x81";
    Prepend prepend = Prepend::always;
    bool whitespace_split = false;  // words cut at Unicode white space (dropped) before Metaspace
    bool split = true;              // a word starts at every replacement
    std::vector<std::pair<std::string, int32_t>> added_tokens;  // text -> id
};

class T5UniGramTokenizer : public Tokenizer {
public:
    // The T5 (false) or UMT5 (true) tokenizer from the built-in data. A program built without the
    // UMT5 vocabulary throws std::runtime_error naming the set-up option that adds it.
    explicit T5UniGramTokenizer(bool umt5 = false);
    // From a tokenizer.json document of the same form (tests and custom builds).
    T5UniGramTokenizer(bool umt5, const std::string& document);
    // From a user's file (unigram_files.h): the file's own pipeline and added tokens; the end and
    // padding ids are those of the file's "</s>" and "<pad>" where it has them.
    T5UniGramTokenizer(bool umt5, UnigramSpec spec);

    // Fails (false, with the reason) when the vocabulary document was unusable or the prompt is not
    // valid UTF-8; `on_piece` is offered only special tokens.
    bool encode(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece,
                std::string* error) override;
    // With the document's precompiled rules (T5): those rules, then white space as SentencePiece
    // treats it (no blanks at either end, runs of blanks as one). Without them (UMT5): runs of two or
    // more blanks become one blank.
    std::string normalize(const std::string& text) const override;
    std::string decode_token(int id) const override;  // "" outside the vocabulary
    // The highest id the tokenizer can produce plus one (pieces and added tokens).
    int64_t id_limit() const;

    // The best segmentation of an already pre-tokenised text as (piece text, id) pairs.
    std::vector<std::pair<std::string, int>> EncodeOptimized(const std::string& text) const;
    static int OneCharLen(const char* src);

    // 0 ready, 5 unreadable document or malformed vocabulary, 1 empty vocabulary.
    int32_t status = 0;
    size_t piece_count() const { return pieces_.size(); }

private:
    void construct(bool umt5, const std::string& document);
    // The scores and the trie of the pieces, for either source of the vocabulary.
    void index_pieces();
    void InitializePieces(const std::string& document);
    void BuildTrie(std::vector<std::pair<std::string, int>>* pieces);
    // The segmentation as ids and byte spans of `text`, adjacent unknown characters fused.
    void segment(const std::string& text, std::vector<std::pair<size_t, size_t>>& spans, std::vector<int>& ids) const;

    void set_framing(bool umt5);
    bool encode_file(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece, std::string* error);
    // A user file's pipeline: normaliser steps, then Metaspace; `at_start` tells whether the run
    // begins the text (the "first" prepend scheme).
    std::string normalize_steps(const std::string& text) const;
    void append_file_pipeline(const std::string& run, bool at_start, std::vector<int>& out, std::string* listed) const;

    bool file_pipeline_ = false;
    UnigramSpec spec_;  // the file's pipeline (pieces moved out)
    std::vector<std::pair<std::string, int32_t>> added_;
    MetaspacePreTokenizer pre_tokenizer_;
    std::vector<std::pair<std::string, float>> pieces_;
    std::vector<float> scores_;  // the pieces' scores by id, read by the segmentation
    float min_score_ = 0.0f;
    ByteTrie trie_;
    PrecompiledCharsMap charsmap_;
    float unk_penalty_ = 10.0f;
    std::string status_reason_;
};
