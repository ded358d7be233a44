// The tokenizer interface: text to token ids and back, and the framing of id sequences for a text
// encoder (begin and end tokens, padding, truncation, fixed-size windows), during which per-token
// prompt weights and an attention mask travel with the ids.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Called with each piece of the text before the tokenizer looks it up; when it returns true it has
// appended its own ids to the vector (for example the rows of a textual-inversion embedding) and
// the tokenizer skips the piece.
using TokenPieceCallback = std::function<bool(std::string&, std::vector<int>&)>;

// The special tokens as a byte trie: a text is cut in one left-to-right pass, each position costing
// at most the length of the longest token, instead of one search of the rest of the text per token
// and per cut.
class SpecialTokenSplitter {
public:
    explicit SpecialTokenSplitter(const std::vector<std::string>& tokens);
    // (piece, is_special) in text order; see split_with_special_tokens for the rule.
    std::vector<std::pair<std::string, bool>> split(const std::string& text) const;

private:
    // The length of the longest token starting at `pos`, 0 when none does.
    size_t longest_at(const std::string& text, size_t pos) const;

    std::unordered_map<uint64_t, uint32_t> edges_;  // (node << 8 | byte) -> child node
    std::vector<bool> terminal_;                    // per node: a token ends here
    bool first_byte_[256] = {};
};

class Tokenizer {
public:
    std::vector<std::string> special_tokens;  // registration order, duplicates allowed
    bool add_bos = false;
    bool add_eos = false;
    bool pad_left = false;
    bool normalize_first = false;  // normalise the whole text before the special-token split
    std::string end_of_word_suffix;
    std::string unk_token;
    std::string bos_token;
    std::string eos_token;
    std::string pad_token;
    int32_t unk_id = 0;
    int32_t bos_id = 0;
    int32_t eos_id = 0;
    int32_t pad_id = 0;

    // The text of one id. Outside the vocabulary the byte-pair family throws std::out_of_range; the
    // tokenizer.json and T5 tokenizers return "".
    virtual std::string decode_token(int id) const = 0;
    virtual std::string normalize(const std::string& text) const { return text; }
    virtual ~Tokenizer() = default;
    virtual void add_special_token(const std::string& token) { special_tokens.push_back(token); }

    // Replaces `ids` with the ids of the text (no begin, end or padding tokens). `error` (may be null)
    // is cleared first and receives the reason of a failure; on failure `ids` is empty.
    virtual bool encode(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece,
                        std::string* error) = 0;

    // Token texts joined; begin, end and padding ids are skipped where they stand for a special token,
    // an end-of-word suffix becomes a blank, " ," becomes "," and the result is trimmed. An id that
    // decode_token refuses propagates its exception.
    virtual bool decode(const std::vector<int>& ids, std::string& text, std::string* error) const;

    bool is_special_token(const std::string& piece) const;

    // split_with_special_tokens over `special_tokens`, each piece marked special or not. The trie is
    // kept between calls and rebuilt when the list has changed.
    std::vector<std::pair<std::string, bool>> split_special(const std::string& text);

    // encode, then pad_tokens when `pad` is set. On failure `ids` is empty.
    bool tokenize(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece, bool pad,
                  uint64_t length, uint64_t max_length, bool chunked, std::string* error);

    // Frames `ids` in place; `weights` and `mask` (each may be null) are framed alongside. Padding
    // entries get weight 1 and mask 0. With `chunked`, a sequence longer than `max_length` becomes
    // windows of exactly `length` entries, each with its own begin and end tokens; without it the
    // sequence is cut to `max_length` and still ends with the end token.
    void pad_tokens(std::vector<int>& ids, std::vector<float>* weights, std::vector<float>* mask, uint64_t length,
                    uint64_t max_length, bool chunked) const;

private:
    std::vector<std::string> splitter_tokens_;
    std::shared_ptr<const SpecialTokenSplitter> splitter_;
};

// The text cut around the special tokens: every occurrence of a token is an element of its own, the
// runs between them the others (no empty elements). The earliest occurrence wins, and of tokens
// starting at one position the longest (the first listed among equally long ones).
std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens);

// Sets *error (when given) to `message`, else logs it at error level; returns false.
bool tokenizer_fail(std::string* error, const std::string& message);

// Refuses text that is not well-formed UTF-8 with "prompt is not valid UTF-8 (byte offset N)".
bool check_prompt_utf8(const std::string& text, std::string* error);
