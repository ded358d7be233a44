/*
 * Turns UTF-8 text into token ids by ranked pair merging, and builds the tables this needs. The
 * vocabulary is loaded before the merges, because texts that only merges name get ids above the
 * largest vocabulary id. encode() separates special tokens from ordinary text, cuts the latter
 * into words, maps each word to symbols and hands it to encode_word(), which looks in the word
 * cache before it runs merge_word(). Merging compares integer ids, not strings. The cache is
 * written during encoding without a lock, so threads that share one tokenizer must take turns.
 */
#include "tokenizers/bpe_tokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <queue>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/base/util.h"

namespace {

// Returns -1 for anything that is not a hex digit, which read4 in json_unescape() takes as a
// malformed escape.
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<int>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<int>(c - 'A' + 10);
    }
    return -1;
}

}  // namespace

std::u32string json_unescape(const std::u32string& text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != U'\\') {
            out += text[i];
            continue;
        }
        // A backslash with nothing after it is malformed. Like every other error here it returns
        // the whole input, so a caller never gets a half-resolved text.
        if (i + 1 >= text.size()) {
            return text;
        }
        const char32_t c = text[++i];
        switch (c) {
            case U'"':
                out += U'"';
                break;
            case U'\\':
                out += U'\\';
                break;
            case U'/':
                out += U'/';
                break;
            case U'b':
                out += U'\b';
                break;
            case U'f':
                out += U'\f';
                break;
            case U'n':
                out += U'\n';
                break;
            case U'r':
                out += U'\r';
                break;
            case U't':
                out += U'\t';
                break;
            case U'u': {
                // Reads exactly four hex digits from `at` without moving i, so the caller advances
                // only once the digits are known to be good. The length test comes first and keeps
                // text[k] in bounds.
                auto read4 = [&](size_t at, char32_t& v) {
                    if (at + 4 > text.size()) {
                        return false;
                    }
                    v = 0;
                    for (size_t k = at; k < at + 4; ++k) {
                        const int h = hex_value(text[k]);
                        if (h < 0) {
                            return false;
                        }
                        v = v * 16 + static_cast<char32_t>(h);
                    }
                    return true;
                };
                char32_t v = 0;
                if (!read4(i + 1, v)) {
                    return text;
                }
                // Leaves i on the last hex digit; the loop's own increment then steps past the
                // escape.
                i += 4;
                if (v >= 0xD800 && v < 0xDC00) {  // a surrogate pair
                    char32_t low = 0;
                    if (i + 2 < text.size() && text[i + 1] == U'\\' && text[i + 2] == U'u' && read4(i + 3, low) &&
                        low >= 0xDC00 && low < 0xE000) {
                        // Each half carries 10 bits. For D83D DE00: 0x3D << 10 is 0xF400, plus
                        // 0x200 is 0xF600, plus 0x10000 gives U+1F600. The 6 added to i below
                        // covers the second escape: backslash, u and four digits.
                        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    } else {
                        return text;
                    }
                } else if (v >= 0xDC00 && v < 0xE000) {
                    // A low surrogate without a high one before it is not a code point, so the
                    // text counts as malformed.
                    return text;
                }
                out += v;
                break;
            }
            default:
                return text;
        }
    }
    return out;
}

size_t BPETokenizer::U32Hash::operator()(const std::u32string& s) const noexcept {
    // FNV-1a over the code points.
    uint64_t h = 1469598103934665603ull;
    for (char32_t c : s) {
        h ^= static_cast<uint64_t>(c);
        h *= 1099511628211ull;
    }
    // Folds the upper half into the lower one, so that all 64 bits still count where size_t is
    // narrower.
    return static_cast<size_t>(h ^ (h >> 32));
}

BPETokenizer::BPETokenizer(const std::string& pattern) {
    // With an empty pattern split_regex stays null, and token_split() then returns the whole text
    // as one word.
    if (!pattern.empty()) {
        auto regex = std::make_unique<tavrin::Regex>();
        std::string error;
        if (!regex->compile(pattern, &error)) {
            throw std::runtime_error("invalid tokenizer regex: " + error);
        }
        split_regex = std::move(regex);
    }
}

std::vector<std::pair<int, std::u32string>> BPETokenizer::bytes_to_unicode() {
    std::vector<std::pair<int, std::u32string>> out;
    out.reserve(256);
    bool mapped[256] = {};
    auto add_range = [&](int lo, int hi) {
        for (int b = lo; b <= hi; ++b) {
            out.emplace_back(b, tavrin::unicode_value_to_utf32(b));
            mapped[b] = true;
        }
    };
    add_range(33, 126);
    add_range(161, 172);
    add_range(174, 255);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        if (!mapped[b]) {
            out.emplace_back(b, tavrin::unicode_value_to_utf32(next++));
        }
    }
    return out;
}

std::vector<std::u32string> BPETokenizer::split_utf32(const std::string& text, char32_t separator) {
    const std::u32string s = tavrin::utf8_to_utf32(text);
    std::vector<std::u32string> out;
    size_t start = 0;
    // Only text that ends in a separator is kept: with a newline as separator, "a\nb\n" gives "a"
    // and "b", but "a\nb" gives just "a". Two separators in a row give an empty piece, so line
    // counts stay exact.
    while (true) {
        const size_t pos = s.find(separator, start);
        if (pos == std::u32string::npos) {
            break;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

void BPETokenizer::fill_byte_maps() {
    byte_to_symbol.clear();
    for (auto& [b, sym] : bytes_to_unicode()) {
        byte_to_symbol[b] = sym;
        symbol_to_byte[sym] = b;
    }
}

// Later entries win in both directions: when two texts share an id, both encode to it but only the
// later one is decoded from it. The largest id is tracked here because intern() numbers its extra
// symbols from there.
void BPETokenizer::add_vocab(const std::u32string& token, int32_t id) {
    vocab[token] = id;
    id_to_token[id] = token;
    max_vocab_id_ = std::max(max_vocab_id_, id);
}

namespace {

// Reads {"text": id, ...} without building a document: the vocabularies have up to 262,144 members.
class VocabSax : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit VocabSax(std::function<void(const std::string&, int64_t)> add) : add_(std::move(add)) {}
    bool null() override { return fail("a token id is null"); }
    bool boolean(bool) override { return fail("a token id is a boolean"); }
    bool number_integer(number_integer_t v) override { return value(v); }
    // Checked before the cast, since an unsigned 64-bit number can be too large for int64_t and
    // would turn negative.
    bool number_unsigned(number_unsigned_t v) override {
        return v > static_cast<number_unsigned_t>(INT32_MAX) ? fail("a token id is out of range")
                                                             : value(static_cast<int64_t>(v));
    }
    bool number_float(number_float_t, const string_t&) override { return fail("a token id is not an integer"); }
    bool string(string_t&) override { return fail("a token id is a string"); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }
    // Only the outermost object may open; depth_ is 1 while its members are read, which is what
    // value() tests.
    bool start_object(std::size_t) override { return ++depth_ == 1 ? true : fail("nested object"); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return fail("unexpected array"); }
    bool end_array() override { return fail("unexpected array"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }
    std::string error;

private:
    bool value(int64_t v) {
        // A bare number as the whole document arrives here at depth 0, without any key, and is
        // refused.
        if (depth_ != 1) {
            return fail("not an object");
        }
        if (v < 0 || v > INT32_MAX) {
            return fail("a token id is out of range");
        }
        add_(key_, v);
        return true;
    }
    // Returning false makes the parser stop at once, so the message of the first failure is the
    // one kept.
    bool fail(const std::string& message) {
        error = message;
        return false;
    }
    std::function<void(const std::string&, int64_t)> add_;
    std::string key_;
    int depth_ = 0;
};

}  // namespace

// The tables are emptied first and filled while the parser runs, so after a throw they may hold
// part of the vocabulary. vocab_size counts the members read, a repeated key each time it appears.
void BPETokenizer::load_vocab_json(const std::string& json) {
    vocab.clear();
    id_to_token.clear();
    max_vocab_id_ = -1;
    int32_t members = 0;
    VocabSax sax([&](const std::string& text, int64_t id) {
        add_vocab(tavrin::utf8_to_utf32(text), static_cast<int32_t>(id));
        ++members;
    });
    if (!nlohmann::json::sax_parse(json, &sax) || !sax.error.empty()) {
        throw std::runtime_error("invalid vocab json str: " + (sax.error.empty() ? "not an object" : sax.error));
    }
    vocab_size = members;
    LOG_DEBUG("vocab size: %d", vocab_size);
}

int32_t BPETokenizer::token_id(const std::u32string& token, int32_t fallback) const {
    auto it = vocab.find(token);
    return it == vocab.end() ? fallback : it->second;
}

int32_t BPETokenizer::symbol_of(const std::u32string& text) const {
    auto it = vocab.find(text);
    if (it != vocab.end()) {
        return it->second;
    }
    auto extra = extra_symbols_.find(text);
    return extra == extra_symbols_.end() ? -1 : extra->second;
}

// Gives a text one stable id, reusing the vocabulary's where there is one. With a largest
// vocabulary id of 999 and two extra symbols already present, the next new text gets 1002. Adding
// vocabulary entries afterwards could make ids collide, hence the load order.
int32_t BPETokenizer::intern(const std::u32string& text) {
    const int32_t known = symbol_of(text);
    if (known >= 0) {
        return known;
    }
    const int32_t id = max_vocab_id_ + 1 + static_cast<int32_t>(extra_symbols_.size());
    extra_symbols_.emplace(text, id);
    return id;
}

void BPETokenizer::load_merges(const std::vector<std::u32string>& lines, bool unescape) {
    merges_.clear();
    extra_symbols_.clear();
    // Cached ids come from the old rules and would be wrong under the new ones.
    word_cache_.clear();
    merges_.reserve(lines.size());
    // The suffix is copied here, so end_of_word_suffix must be set before the merges are loaded; a
    // later change has no effect on merging.
    suffix_u32_ = tavrin::utf8_to_utf32(end_of_word_suffix);
    int32_t rank = 0;
    for (const std::u32string& line : lines) {
        const size_t blank = line.find(U' ');
        // A line without a blank serves as both halves. Otherwise only the first blank separates,
        // and further blanks stay in the second half.
        std::u32string first = blank == std::u32string::npos ? line : line.substr(0, blank);
        std::u32string second = blank == std::u32string::npos ? line : line.substr(blank + 1);
        // Unescaping follows the split, so a blank written as an escape is not mistaken for the
        // separator.
        if (unescape) {
            first = json_unescape(first);
            second = json_unescape(second);
        }
        const int32_t left = intern(first);
        const int32_t right = intern(second);
        const int32_t merged = intern(first + second);
        // For the line "t h</w>" the key joins the ids of "t" and "h</w>", and the rule yields the
        // id of "th</w>". The rank grows with every line, so a repeated pair takes its later rank.
        merges_[pair_key(left, right)] = {rank++, merged};
    }
    merge_count = static_cast<int32_t>(lines.size());
}

std::string BPETokenizer::decode_token(int id) const {
    auto it = id_to_token.find(id);
    if (it == id_to_token.end()) {
        throw std::out_of_range("token id " + std::to_string(id) + " is not in the vocabulary");
    }
    return tavrin::utf32_to_utf8(it->second);
}

bool BPETokenizer::token_split(const std::string& text, std::vector<std::string>& words, std::string* error) const {
    words.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (!split_regex) {
        if (!text.empty()) {
            words.push_back(text);
        }
        return true;
    }
    std::vector<std::pair<size_t, size_t>> matches;
    if (!split_regex->find_matches(text, matches, error)) {
        return false;
    }
    // Matches are byte ranges of the UTF-8 text. Text between matches is dropped, so a pattern has
    // to match whatever should reach the vocabulary.
    for (auto [begin, end] : matches) {
        if (end > begin) {
            words.push_back(text.substr(begin, end - begin));
        }
    }
    return true;
}

// The merge loop: the lowest-ranked adjacent pair merges first, every occurrence of it from left to
// right. A priority queue of candidates (rank, then position) with generation counters gives the same
// result in O(n log n), which matters for Gemma, whose words are whole stretches of text.
void BPETokenizer::merge_word(const std::u32string& word, std::vector<std::pair<size_t, size_t>>& spans,
                              std::vector<int32_t>& symbols_out) const {
    spans.clear();
    symbols_out.clear();
    const size_t n = word.size();
    if (n == 0) {
        return;
    }
    // The symbols form a doubly linked list inside a vector, with n as the end marker on both
    // sides. A merge grows the left symbol and unlinks the right one, so indices stay valid and
    // nothing is moved.
    struct Symbol {
        int32_t id;
        size_t start, end, prev, next;
        uint32_t generation;
        bool alive;
    };
    std::vector<Symbol> symbols(n);
    std::u32string one;
    for (size_t i = 0; i < n; ++i) {
        one.assign(1, word[i]);
        // The suffix belongs to the last symbol before any merging, so rules that name it can only
        // apply at the word's end.
        if (i + 1 == n) {
            one += suffix_u32_;
        }
        symbols[i] = {symbol_of(one), i, i + 1, i == 0 ? n : i - 1, i + 1 == n ? n : i + 1, 0, true};
    }
    struct Candidate {
        int32_t rank;
        size_t left, right;
        uint32_t left_generation, right_generation;
        int32_t merged;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    // Queues the pair that starts at i if a rule exists for it. Symbols with id -1 are in no table
    // and never merge; the end marker n is turned away too, so callers can pass prev unchecked.
    auto push = [&](size_t i) {
        if (i >= n || symbols[i].next >= n || symbols[i].id < 0) {
            return;
        }
        const size_t j = symbols[i].next;
        if (symbols[j].id < 0) {
            return;
        }
        auto it = merges_.find(pair_key(symbols[i].id, symbols[j].id));
        if (it != merges_.end()) {
            queue.push({it->second.rank, i, j, symbols[i].generation, symbols[j].generation, it->second.merged});
        }
    };
    if (!merges_.empty()) {
        for (size_t i = 0; i + 1 < n; ++i) {
            push(i);
        }
    }
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        Symbol& left = symbols[c.left];
        Symbol& right = symbols[c.right];
        // Queued candidates are not removed when a neighbour changes; they are recognised here as
        // outdated. The generation differs if a symbol has since grown, and a symbol swallowed by
        // its left neighbour is no longer alive.
        if (!left.alive || !right.alive || left.next != c.right || left.generation != c.left_generation ||
            right.generation != c.right_generation) {
            continue;
        }
        left.id = c.merged;
        left.end = right.end;
        left.next = right.next;
        ++left.generation;
        right.alive = false;
        if (right.next < n) {
            symbols[right.next].prev = c.left;
        }
        // Only the two pairs touching the merged symbol are new. With rules "a b" (rank 0) and "ab
        // ab" (rank 1) and no suffix, "abab" first merges at 0, then at 2; the second merge queues
        // the pair with its predecessor, which joins everything into one span [0, 4).
        push(left.prev);
        push(c.left);
    }
    // Symbol 0 has no left neighbour and is never swallowed, so the walk can start there.
    for (size_t i = 0; i < n; i = symbols[i].next) {
        spans.emplace_back(symbols[i].start, symbols[i].end);
        symbols_out.push_back(symbols[i].id);
    }
}

std::vector<std::u32string> BPETokenizer::bpe(const std::u32string& word) const {
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<int32_t> symbols;
    merge_word(word, spans, symbols);
    std::vector<std::u32string> pieces;
    for (auto [start, end] : spans) {
        // Spans index the word without its suffix, so the suffix is put back on the piece that
        // reaches the end.
        pieces.push_back(word.substr(start, end - start) + (end == word.size() ? suffix_u32_ : std::u32string()));
    }
    return pieces;
}

void BPETokenizer::encode_word(const std::u32string& word, std::vector<int>& out) {
    constexpr size_t kCachedWordLength = 64;
    constexpr size_t kCacheEntries = 32768;
    const bool cacheable = word.size() <= kCachedWordLength;
    if (cacheable) {
        auto hit = word_cache_.find(word);
        if (hit != word_cache_.end()) {
            out.insert(out.end(), hit->second.begin(), hit->second.end());
            return;
        }
    }
    // `out` already holds the ids of earlier words; only what is appended from here on goes into
    // the cache.
    const size_t first = out.size();
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<int32_t> symbols;
    merge_word(word, spans, symbols);
    for (size_t k = 0; k < spans.size(); ++k) {
        // Symbols above the largest vocabulary id were named only by merges, and -1 is unknown;
        // neither may leave the tokenizer as an id.
        if (is_vocab_symbol(symbols[k])) {
            out.push_back(symbols[k]);
            continue;
        }
        if (!byte_fallback) {
            out.push_back(unk_id);
            continue;
        }
        const auto [start, end] = spans[k];
        const std::u32string piece = word.substr(start, end - start) + (end == word.size() ? suffix_u32_ : U"");
        // Each UTF-8 byte of the piece, suffix included, becomes its own token: a newline is
        // looked up as "<0x0A>". That is six characters plus the terminator, which fits the
        // buffer. A byte token missing from the vocabulary becomes unk_id.
        for (unsigned char b : tavrin::utf32_to_utf8(piece)) {
            char name[8];
            snprintf(name, sizeof(name), "<0x%02X>", b);
            out.push_back(token_id(std::u32string(name, name + 6), unk_id));
        }
    }
    if (cacheable) {
        // Emptying the whole cache bounds its memory without tracking which entries were used
        // last. It holds final ids, so unk_id and byte_fallback must be settled before the first
        // encode.
        if (word_cache_.size() >= kCacheEntries) {
            word_cache_.clear();
        }
        word_cache_.emplace(word, std::vector<int>(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()));
    }
}

bool BPETokenizer::encode(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece,
                          std::string* error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (!check_prompt_utf8(text, error)) {
        return false;
    }
    // Ids are collected here and moved to `ids` only at the end, so a failure leaves the caller
    // with an empty list.
    std::vector<int> out;
    const std::string source = normalize_first ? normalize(text) : text;
    std::vector<std::string> words;
    std::u32string symbols;
    char32_t byte_symbol[256];
    // Flattens the map into an array for the per-byte loop below. fill_byte_maps() must have run,
    // since only bytes found in the map are set.
    if (byte_level) {
        for (const auto& [b, sym] : byte_to_symbol) {
            byte_symbol[b & 0xFF] = sym.empty() ? 0 : sym[0];
        }
    }
    for (auto& [segment, special] : split_special(source)) {
        if (special) {
            // A callback that returns true has dealt with the piece, and may have appended its own
            // ids to `out`; the normal lookup is then skipped.
            if (on_piece && on_piece(segment, out)) {
                continue;
            }
            out.push_back(token_id(tavrin::utf8_to_utf32(segment), 0));
            continue;
        }
        if (!token_split(segment, words, error)) {
            return false;
        }
        for (std::string& word : words) {
            if (on_piece && on_piece(word, out)) {
                continue;
            }
            // Normalisation happens once: on the whole text before the special-token split, or
            // here word by word.
            const std::string normalized = normalize_first ? word : normalize(word);
            if (byte_level) {
                symbols.clear();
                for (unsigned char b : normalized) {
                    symbols += byte_symbol[b];
                }
            } else {
                symbols = tavrin::utf8_to_utf32(normalized);
            }
            if (!symbols.empty()) {
                encode_word(symbols, out);
            }
        }
    }
    if (tavrin_log_enabled()) {
        std::string listed = "[";
        for (int id : out) {  // ids a callback appended (embeddings) may lie outside the vocabulary
            auto it = id_to_token.find(id);
            listed += '"';
            listed += it != id_to_token.end() ? tavrin::utf32_to_utf8(it->second) : "<id:" + std::to_string(id) + ">";
            listed += "\", ";
        }
        listed += "]";
        LOG_VERBOSE("split prompt \"%s\" to %zu tokens %s", tavrin::escape_line_breaks(text).c_str(), out.size(),
                    tavrin::escape_line_breaks(listed).c_str());
    }
    ids = std::move(out);
    return true;
}
