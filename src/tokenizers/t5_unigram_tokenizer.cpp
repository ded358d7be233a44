/*
 * Turns text into vocabulary ids by unigram segmentation: among all ways to cut the text into
 * scored pieces, it takes the cut with the highest sum of scores. A tokenizer is set up either
 * from a JSON vocabulary document or from a UnigramSpec, and this choice fixes the path of every
 * later encode. The JSON path normalises the whole text, splits out special tokens, then marks
 * blanks; the spec path splits first and runs its own steps on each run between special tokens.
 * Both end in segment(), which reads the trie and the score table that index_pieces() fills during
 * construction. A vocabulary that cannot be used leaves a non-zero status with a reason, and
 * encoding then refuses to run.
 */
#include "tokenizers/t5_unigram_tokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/base/util.h"
#include "tokenizers/vocab_data.h"

// Each blank becomes one replacement, written in front of the text that follows it. With "_" as
// the replacement and the prefix on, "a b" gives "_a_b", "a  b" gives "_a__b", " a" gives "__a"
// and an empty text gives "_". A single blank at the very end leaves no mark, so "a " gives "_a".
std::string MetaspacePreTokenizer::tokenize(const std::string& text) const {
    std::string out = add_prefix_space ? replacement : std::string();
    size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        const size_t blank = text.find(' ', start);
        if (blank == std::string::npos) {
            // The text after the last blank counts only when it is not empty.
            if (start < text.size()) {
                if (!first) {
                    out += replacement;
                }
                out.append(text, start, std::string::npos);
            }
            break;
        }
        // The mark belongs to the blank before this stretch, so the first stretch has none beyond
        // the optional prefix.
        if (!first) {
            out += replacement;
        }
        out.append(text, start, blank - start);
        first = false;
        start = blank + 1;
    }
    return out;
}

// Builds the trie level by level from the sorted entries. Each Range holds the entries that share
// the node's prefix of `depth` bytes, and the sort keeps such entries next to each other, so a
// level is made by cutting ranges and not by searching.
void ByteTrie::build(std::vector<std::pair<std::string, int>> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const int c = a.first.compare(b.first);  // std::string compares bytes as unsigned char
        return c != 0 ? c < 0 : a.second < b.second;
    });
    // Breadth-first layout: the children of a node are contiguous and sorted by byte.
    nodes_.assign(1, Node{});
    // labels_ runs parallel to nodes_; the root's label is only a filler that keeps the indices
    // equal.
    labels_.assign(1, 0);
    struct Range {
        uint32_t node;
        size_t begin, end, depth;
    };
    std::vector<Range> level = {{kRoot, 0, entries.size(), 0}};
    while (!level.empty()) {
        std::vector<Range> next;
        for (const Range& r : level) {
            size_t i = r.begin;
            // Entries that end at this depth give the node its value (the first in sorted order).
            while (i < r.end && entries[i].first.size() == r.depth) {
                // Equal texts are sorted by id, so if a text occurs with ids 7 and 12 the node
                // keeps 7 and the loop merely steps over 12. A value below zero means that no
                // piece ends here.
                if (nodes_[r.node].value < 0) {
                    nodes_[r.node].value = entries[i].second;
                }
                ++i;
            }
            // The children made below are appended from here on without a gap, so first_child and
            // child_count describe them fully. A leaf also gets an index here, but its count of 0
            // makes the range empty.
            nodes_[r.node].first_child = static_cast<uint32_t>(nodes_.size());
            while (i < r.end) {
                const unsigned char byte = static_cast<unsigned char>(entries[i].first[r.depth]);
                // [i, j) becomes the run of entries with the same next byte, and so one child. The
                // entries "ab", "ac" and "b" give the root two children: "a" for the first two and
                // "b" for the last.
                size_t j = i;
                while (j < r.end && static_cast<unsigned char>(entries[j].first[r.depth]) == byte) {
                    ++j;
                }
                const uint32_t child = static_cast<uint32_t>(nodes_.size());
                nodes_.push_back(Node{});
                labels_.push_back(byte);
                // The parent is looked up by index again because the push_back above may have
                // moved the nodes; a reference taken earlier would dangle.
                ++nodes_[r.node].child_count;
                next.push_back({child, i, j, r.depth + 1});
                i = j;
            }
        }
        level = std::move(next);
    }
    // The root can have up to 256 children and every search starts there, so its children get a
    // table indexed by byte in place of a binary search.
    for (uint32_t& child : root_children_) {
        child = kNone;
    }
    for (uint32_t c = nodes_[kRoot].first_child; c < nodes_[kRoot].first_child + nodes_[kRoot].child_count; ++c) {
        root_children_[labels_[c]] = c;
    }
}

// Follows one byte down from `node` and returns the child, or kNone if there is none. The caller
// must stop at kNone, since it is no valid index for the next call.
uint32_t ByteTrie::walk(uint32_t node, unsigned char byte) const {
    if (node == kRoot) {
        return nodes_.size() > 1 ? root_children_[byte] : kNone;
    }
    const Node& n = nodes_[node];
    // A lower-bound search over the children, which build() laid out in ascending byte order. It
    // ends at the first label not below `byte`, so the label still has to be compared for
    // equality.
    uint32_t lo = n.first_child;
    uint32_t hi = n.first_child + n.child_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (labels_[mid] < byte) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < n.first_child + n.child_count && labels_[lo] == byte ? lo : kNone;
}

bool base64_decode(const std::string& in, std::string& out) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    out.reserve(in.size() / 4 * 3);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') {
            break;
        }
        const size_t v = kAlphabet.find(c);
        if (v == std::string::npos) {
            return false;
        }
        // Old bits may run off the top of the buffer: at most 7 bits are pending after a round,
        // and the mask below keeps only the byte wanted.
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return true;
}

// The blob is a little-endian 32-bit byte count, then a trie of that many bytes in 32-bit units,
// then the replacement strings, each ended by a zero byte. The tables are cleared first, so a
// refused blob leaves no old rules behind.
bool PrecompiledCharsMap::load(const std::string& blob) {
    units_.clear();
    replacements_.clear();
    if (blob.size() < 4) {
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    // The top byte is widened before the shift because a value of 128 or more would not fit a
    // signed int after a shift by 24.
    const uint32_t trie_size = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    // The subtraction cannot wrap, as the size was found to be at least 4 above. A blob of 12
    // bytes can thus declare a trie of 4 or 8 bytes, but not 12.
    if (trie_size % 4 != 0 || trie_size > blob.size() - 4 || trie_size == 0) {
        return false;
    }
    units_.resize(trie_size / 4);
    for (size_t i = 0; i < units_.size(); ++i) {
        const unsigned char* u = b + 4 + i * 4;
        units_[i] = u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
    }
    replacements_ = blob.substr(4 + trie_size);
    return true;
}

// Returns the text that replaces the longest rule match at `pos`, and the number of input bytes it
// covers. `pos` must be inside the text. The count is at least 1, which is what lets the callers'
// loops end. The view points into replacements_, into `text` or at a literal, so it must be used
// before either string changes. An empty view with a non-zero count means the matched bytes are
// deleted.
std::pair<std::string_view, size_t> PrecompiledCharsMap::normalize_prefix(const std::string& text, size_t pos) const {
    // The longest rule: a common-prefix search over the double array (darts-clone's unit layout).
    auto offset = [](uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
    // Bit 31 marks a unit that holds a value. Keeping it in the label means such a unit can never
    // equal an input byte and be taken for a transition.
    auto label = [](uint32_t unit) { return unit & ((1u << 31) | 0xFFu); };
    auto has_leaf = [](uint32_t unit) { return ((unit >> 8) & 1u) == 1u; };
    size_t longest = 0;
    uint32_t longest_value = 0;
    if (!units_.empty()) {
        size_t node = offset(units_[0]);
        for (size_t i = pos; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // A child's index is the parent's base XOR the byte. The bounds check and the label
            // comparison that follow confirm that the slot exists and belongs to this byte.
            node ^= c;
            if (node >= units_.size()) {
                break;
            }
            const uint32_t unit = units_[node];
            if (label(unit) != c) {
                break;
            }
            // Moves on to the base of the new node's children; when a rule ends here, that same
            // slot holds its value.
            node ^= offset(unit);
            if (node >= units_.size()) {
                break;
            }
            if (has_leaf(unit)) {
                // The search goes on after a hit, so a longer rule overrides a shorter one: with
                // rules for "a" and "ab", the text "abc" ends with a length of 2.
                longest = i + 1 - pos;
                longest_value = units_[node] & 0x7FFFFFFFu;
            }
        }
    }
    // The value is an offset into the replacement strings. One that lies beyond them is ignored
    // and the character is copied as if no rule had matched.
    if (longest > 0 && longest_value < replacements_.size()) {
        const size_t end = replacements_.find('\0', longest_value);
        const std::string_view all(replacements_);
        return {all.substr(longest_value, end == std::string::npos ? std::string::npos : end - longest_value), longest};
    }
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    char32_t cp = 0;
    const size_t len = s[0] < 0x80 ? 1 : tavrin::decode_utf8_char(s, text.size() - pos, &cp, nullptr);
    // A malformed byte becomes U+FFFD and uses up one byte, so the scan resumes at the next one.
    if (len == 0) {
        return {"\xEF\xBF\xBD", 1};
    }
    return {std::string_view(text).substr(pos, len), len};
}

T5UniGramTokenizer::T5UniGramTokenizer(bool umt5) {
    const std::string document = umt5 ? load_umt5_tokenizer_json() : load_t5_tokenizer_json();
    // A missing built-in vocabulary throws, whereas invalid JSON only sets the status. Code that
    // constructs a tokenizer has to allow for both.
    if (document.empty()) {
        throw std::runtime_error(umt5 ? kUmt5VocabHint : "the T5 vocabulary is not built into this program");
    }
    construct(umt5, document);
}

T5UniGramTokenizer::T5UniGramTokenizer(bool umt5, const std::string& document) {
    construct(umt5, document);
}

// Sets the token texts and the default ids. It has to run first in each constructor, because the
// vocabulary read afterwards may replace these ids.
void T5UniGramTokenizer::set_framing(bool umt5) {
    special_tokens = {"<pad>", "</s>", "<unk>"};
    add_eos = true;
    unk_token = "<unk>";
    unk_id = umt5 ? 3 : 2;
    eos_token = "</s>";
    eos_id = 1;
    pad_token = "<pad>";
    pad_id = 0;
    if (umt5) {
        special_tokens.push_back("<s>");
        bos_token = "<s>";
        bos_id = 2;
    }
}

// Derives the score table, the lowest score and the trie from pieces_, which must be complete by
// now: the position of a piece is its id in all three.
void T5UniGramTokenizer::index_pieces() {
    // With no pieces this stays at FLT_MAX, but BuildTrie() then sets a status that keeps
    // segment() from using it.
    min_score_ = FLT_MAX;
    scores_.reserve(pieces_.size());
    for (const auto& piece : pieces_) {
        min_score_ = std::min(min_score_, piece.second);
        scores_.push_back(piece.second);
    }
    std::vector<std::pair<std::string, int>> entries;
    entries.reserve(pieces_.size());
    for (size_t i = 0; i < pieces_.size(); ++i) {
        entries.emplace_back(pieces_[i].first, static_cast<int>(i));
    }
    BuildTrie(&entries);
}

void T5UniGramTokenizer::construct(bool umt5, const std::string& document) {
    set_framing(umt5);
    InitializePieces(document);
    index_pieces();
}

T5UniGramTokenizer::T5UniGramTokenizer(bool umt5, UnigramSpec spec) {
    set_framing(umt5);
    file_pipeline_ = true;
    // The pieces are moved out before the rest of the spec, so they live only in pieces_;
    // spec_.pieces must not be read afterwards.
    pieces_ = std::move(spec.pieces);
    spec_ = std::move(spec);
    unk_id = spec_.unk_id;
    if (!spec_.charsmap.empty() && !charsmap_.load(spec_.charsmap)) {
        // Construction carries on, but BuildTrie() and segment() return early on a non-zero status
        // and encode() reports the reason.
        status = 5;
        status_reason_ = "malformed precompiled_charsmap";
    }
    // The added tokens are the special tokens of the text; the longest match wins in the split.
    special_tokens.clear();
    added_ = spec_.added_tokens;
    for (const auto& [text, id] : added_) {
        special_tokens.push_back(text);
    }
    // Looks a token text up among the added tokens first, then among the pieces, and keeps the
    // framing's default if neither has it. An added token thus takes precedence over a piece with
    // the same text.
    auto id_of = [&](const std::string& text, int32_t fallback) {
        for (const auto& [t, id] : added_) {
            if (t == text) {
                return id;
            }
        }
        for (size_t i = 0; i < pieces_.size(); ++i) {
            if (pieces_[i].first == text) {
                return static_cast<int32_t>(i);
            }
        }
        return fallback;
    };
    eos_id = id_of(eos_token, eos_id);
    pad_id = id_of(pad_token, pad_id);
    if (!bos_token.empty()) {
        bos_id = id_of(bos_token, bos_id);
    }
    index_pieces();
}

// One more than the highest id, for added tokens may lie beyond the pieces: 100 pieces and an
// added token with id 104 give 105.
int64_t T5UniGramTokenizer::id_limit() const {
    int64_t limit = static_cast<int64_t>(pieces_.size());
    for (const auto& [text, id] : added_) {
        limit = std::max<int64_t>(limit, static_cast<int64_t>(id) + 1);
    }
    return limit;
}

namespace {

// Unicode White_Space, the set a Strip step removes.
bool is_unicode_blank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed character at `pos` and its length (0 at a malformed byte).
size_t char_at(const std::string& text, size_t pos, char32_t* cp) {
    return tavrin::decode_utf8_char(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos, cp,
                                    nullptr);
}

std::string strip(const std::string& text, bool left, bool right) {
    size_t begin = 0;
    size_t end = text.size();
    if (left) {
        char32_t cp = 0;
        size_t n = 0;
        // A malformed byte has length 0 and ends the loop, so it is kept like any visible
        // character.
        while (begin < end && (n = char_at(text, begin, &cp)) > 0 && is_unicode_blank(cp)) {
            begin += n;
        }
    }
    if (right) {
        while (end > begin) {
            // Steps back over continuation bytes to the start of the last character. For U+3000,
            // encoded as E3 80 80, that is two bytes back from the last one.
            size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
                --start;
            }
            char32_t cp = 0;
            // The character must end exactly at `end`; stray continuation bytes fail this test and
            // stay in the text.
            if (char_at(text, start, &cp) != end - start || !is_unicode_blank(cp)) {
                break;
            }
            end = start;
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace

// Runs the spec's steps in order, each on the whole output of the one before, so their order
// affects the result.
std::string T5UniGramTokenizer::normalize_steps(const std::string& text) const {
    std::string current = text;
    for (const UnigramSpec::Step& step : spec_.normalizer) {
        std::string out;
        out.reserve(current.size());
        switch (step.kind) {
            case UnigramSpec::Step::Kind::precompiled:
                for (size_t pos = 0; pos < current.size();) {
                    // The view may point into `current`, which stays unchanged until the step is
                    // finished.
                    auto [piece, consumed] = charsmap_.normalize_prefix(current, pos);
                    out.append(piece);
                    pos += consumed;
                }
                break;
            case UnigramSpec::Step::Kind::strip:
                out = strip(current, step.left, step.right);
                break;
            case UnigramSpec::Step::Kind::replace_blank_runs:
                for (size_t i = 0; i < current.size();) {
                    size_t j = i;
                    while (j < current.size() && current[j] == ' ') {
                        ++j;
                    }
                    // Only runs of two or more blanks are replaced; a single blank passes through.
                    // With "_" as the content, "a b   c" becomes "a b_c".
                    if (j - i >= 2) {
                        out += step.content;
                        i = j;
                    } else if (j > i) {
                        out += ' ';
                        i = j;
                    } else {
                        out += current[i++];
                    }
                }
                break;
            case UnigramSpec::Step::Kind::replace:
                for (size_t i = 0; i < current.size();) {
                    if (current.compare(i, step.pattern.size(), step.pattern) == 0) {
                        out += step.content;
                        i += step.pattern.size();
                    } else {
                        out += current[i++];
                    }
                }
                break;
        }
        // A hostile step list cannot grow a text without bound.
        if (out.size() > 16 * text.size() + 4096) {
            throw std::length_error("the normaliser makes the text too long");
        }
        current = std::move(out);
    }
    return current;
}

// Encodes one run between special tokens and appends its ids to `out`. `at_start` matters only for
// the scheme that prepends to the first word. `listed` gathers the pieces for the log and is null
// when logging is off.
void T5UniGramTokenizer::append_file_pipeline(const std::string& run, bool at_start, std::vector<int>& out,
                                              std::string* listed) const {
    const std::string normalized = normalize_steps(run);
    if (normalized.empty()) {
        return;
    }
    // WhitespaceSplit: the words between runs of Unicode white space.
    std::vector<std::pair<std::string, bool>> chunks;  // (text, starts the text)
    if (!spec_.whitespace_split) {
        chunks.emplace_back(normalized, at_start);
    } else {
        size_t pos = 0;
        size_t word = std::string::npos;
        // The loop takes one round past the last byte, where the end counts as a blank, so that a
        // word reaching to the end is also stored.
        while (pos <= normalized.size()) {
            char32_t cp = 0;
            const size_t n = pos < normalized.size() ? char_at(normalized, pos, &cp) : 0;
            const bool blank = pos == normalized.size() || (n > 0 && is_unicode_blank(cp));
            if (blank && word != std::string::npos) {
                // Only a word at byte 0 counts as the start of the text; after leading white space
                // no word does.
                chunks.emplace_back(normalized.substr(word, pos - word), at_start && word == 0);
                word = std::string::npos;
            } else if (!blank && word == std::string::npos) {
                word = pos;
            }
            // A malformed byte is treated as part of a word and passed one byte at a time.
            pos += n > 0 ? n : 1;
        }
    }
    // Metaspace: blanks become the replacement, one more in front (by the prepend scheme) unless the
    // text already starts with it, and a word starts at every replacement.
    const std::string& mark = spec_.replacement;
    std::vector<std::string> words;
    for (const auto& [chunk, first] : chunks) {
        std::string marked;
        const bool prepend =
            spec_.prepend == UnigramSpec::Prepend::always || (spec_.prepend == UnigramSpec::Prepend::first && first);
        for (char c : chunk) {
            if (c == ' ') {
                marked += mark;
            } else {
                marked += c;
            }
        }
        if (prepend && marked.compare(0, mark.size(), mark) != 0) {
            marked.insert(0, mark);
        }
        // Without the split the whole chunk is segmented at once, so a piece may reach across a
        // replacement.
        if (!spec_.split) {
            words.push_back(std::move(marked));
            continue;
        }
        size_t start = 0;
        for (size_t pos = marked.find(mark, mark.size()); pos != std::string::npos;
             pos = marked.find(mark, pos + mark.size())) {
            if (pos > start) {
                words.push_back(marked.substr(start, pos - start));
            }
            start = pos;
        }
        if (start < marked.size()) {
            words.push_back(marked.substr(start));
        }
    }
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<int> ids;
    for (const std::string& word : words) {
        // Each word is segmented by itself, so no piece, nor a merged run of unknown characters,
        // extends from one word into the next.
        segment(word, spans, ids);
        out.insert(out.end(), ids.begin(), ids.end());
        if (listed != nullptr) {
            for (auto [start, end] : spans) {
                *listed += "\"" + word.substr(start, end - start) + "\", ";
            }
        }
    }
}

// Reads the pieces, the unknown id, the character map and the blank marking from the JSON
// document. Where it records a failure in the status it returns at once, and pieces_ may then hold
// only part of the vocabulary.
void T5UniGramTokenizer::InitializePieces(const std::string& document) {
    nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
    if (doc.is_discarded()) {
        status = 5;
        status_reason_ = "the vocabulary document is not valid JSON";
        return;
    }
    if (!doc.is_object() || !doc.contains("model") || !doc["model"].is_object() || !doc["model"].contains("vocab")) {
        status = 5;
        status_reason_ = "the vocabulary document has no model.vocab";
        return;
    }
    const nlohmann::json& model = doc["model"];
    // The document's own unknown id takes precedence over the one from set_framing().
    if (model.contains("unk_id") && model["unk_id"].is_number_integer()) {
        unk_id = model["unk_id"].get<int32_t>();
    }
    if (doc.contains("normalizer") && doc["normalizer"].is_object()) {
        const nlohmann::json& norm = doc["normalizer"];
        // A lone normaliser is wrapped in an array so that it and a sequence go through the same
        // loop. Steps of a type other than Precompiled are passed over.
        const nlohmann::json steps = norm.contains("normalizers") ? norm["normalizers"] : nlohmann::json::array({norm});
        for (const nlohmann::json& step : steps) {
            if (step.is_object() && step.value("type", "") == "Precompiled" && step.contains("precompiled_charsmap") &&
                step["precompiled_charsmap"].is_string()) {
                std::string blob;
                if (!base64_decode(step["precompiled_charsmap"].get<std::string>(), blob) || !charsmap_.load(blob)) {
                    status = 5;
                    status_reason_ = "malformed precompiled_charsmap";
                    return;
                }
            }
        }
    }
    const nlohmann::json& pre = doc.at("pre_tokenizer");
    pre_tokenizer_ =
        MetaspacePreTokenizer(pre.at("replacement").get<std::string>(), pre.at("add_prefix_space").get<bool>());
    const nlohmann::json& vocab = model["vocab"];
    if (!vocab.is_array()) {
        status = 5;
        status_reason_ = "model.vocab is not an array";
        return;
    }
    pieces_.reserve(vocab.size());
    for (const nlohmann::json& entry : vocab) {
        // The score must be written as a floating-point number: 0.0 is accepted and 0 is refused.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_float()) {
            status = 5;
            status_reason_ = "malformed vocabulary entry " + std::to_string(pieces_.size());
            return;
        }
        std::string piece = entry[0].get<std::string>();
        if (piece.empty()) {
            piece = "<empty_token>";
        }
        pieces_.emplace_back(std::move(piece), entry[1].get<float>());
    }
}

void T5UniGramTokenizer::BuildTrie(std::vector<std::pair<std::string, int>>* entries) {
    // An earlier failure keeps its status and reason, and the trie is not built.
    if (status != 0) {
        return;
    }
    if (entries->empty()) {
        status = 1;
        status_reason_ = "the vocabulary is empty";
        return;
    }
    trie_.build(std::move(*entries));
}

// The length follows from the top four bits of the first byte: 0xE2 has 14 there and gives 3.
// Continuation bytes give 1, so a scan moves forward on malformed text too.
int T5UniGramTokenizer::OneCharLen(const char* src) {
    static const int kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLengths[(*reinterpret_cast<const unsigned char*>(src) & 0xFF) >> 4];
}

std::string T5UniGramTokenizer::normalize(const std::string& text) const {
    if (file_pipeline_) {
        return normalize_steps(text);
    }
    std::string out;
    out.reserve(text.size());
    // Without a character map only runs of blanks are shortened to one. A blank at the start or
    // the end stays, unlike in the branch with a map.
    if (charsmap_.empty()) {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == ' ' && i > 0 && text[i - 1] == ' ') {
                continue;
            }
            out += text[i];
        }
        return out;
    }
    // SentencePiece's normaliser: each prefix is rewritten by the longest rule; blanks that the rules
    // produce at the start, after another blank or at the end are dropped.
    bool previous_blank = true;
    size_t pos = 0;
    while (pos < text.size()) {
        auto [piece, consumed] = charsmap_.normalize_prefix(text, pos);
        pos += consumed;
        size_t start = 0;
        while (previous_blank && start < piece.size() && piece[start] == ' ') {
            ++start;
        }
        // A piece that is empty or trimmed to nothing leaves the flag as it was, so blanks on
        // either side of a deleted character still count as adjacent.
        if (start < piece.size()) {
            out.append(piece.substr(start));
            previous_blank = piece.back() == ' ';
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

std::string T5UniGramTokenizer::decode_token(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) {
        return {};
    }
    const std::string& piece = pieces_[static_cast<size_t>(id)].first;
    return piece == "<empty_token>" ? std::string() : piece;
}

// Segments the text exactly as given, with no normalising and no marking of blanks, and pairs each
// id with the bytes it covers. A merged run of unknown characters comes back as one entry with its
// full text.
std::vector<std::pair<std::string, int>> T5UniGramTokenizer::EncodeOptimized(const std::string& text) const {
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<int> ids;
    segment(text, spans, ids);
    std::vector<std::pair<std::string, int>> out;
    out.reserve(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        out.emplace_back(text.substr(spans[k].first, spans[k].second - spans[k].first), ids[k]);
    }
    return out;
}

// Finds the best cut by dynamic programming: best[end] holds the highest-scoring way to reach byte
// `end` and the start of its last piece. With "a" at -2, "b" at -3 and "ab" at -4, the text "ab"
// reaches its end at -4 with one piece and at -5 with two, so the single piece wins. Spans are
// byte ranges in `text`, one for each id.
void T5UniGramTokenizer::segment(const std::string& text, std::vector<std::pair<size_t, size_t>>& spans,
                                 std::vector<int>& ids) const {
    spans.clear();
    ids.clear();
    if (status != 0 || text.empty()) {
        return;
    }
    struct Node {
        int id;
        float score;
        int64_t start;
    };
    const size_t size = text.size();
    std::vector<Node> best(size + 1, Node{-1, 0.0f, -1});
    const float unk_score = min_score_ - unk_penalty_;
    size_t pos = 0;
    while (pos < size) {
        const float base = best[pos].score;
        // The cap keeps a character cut off at the end of the text from pointing past the table.
        const size_t char_len = std::min<size_t>(static_cast<size_t>(OneCharLen(text.data() + pos)), size - pos);
        bool single_char = false;
        uint32_t node = ByteTrie::kRoot;
        for (size_t k = pos; k < size; ++k) {
            node = trie_.walk(node, static_cast<unsigned char>(text[k]));
            if (node == ByteTrie::kNone) {
                break;
            }
            const int id = trie_.value(node);
            if (id < 0) {
                continue;
            }
            const size_t end = k + 1;
            const float candidate = base + scores_[static_cast<size_t>(id)];
            // A start below zero marks a position not reached yet. On equal scores the first
            // candidate stays, which is the one whose last piece starts earlier.
            if (best[end].start < 0 || candidate > best[end].score) {
                best[end] = {id, candidate, static_cast<int64_t>(pos)};
            }
            if (end - pos == char_len) {
                single_char = true;
            }
        }
        // If no piece covers exactly this one character, it is offered as unknown, even when
        // longer pieces match. This makes the next character position reachable in every case,
        // which the next round and the walk back rely on.
        if (!single_char) {
            const size_t end = pos + char_len;
            const float candidate = base + unk_score;
            if (best[end].start < 0 || candidate > best[end].score) {
                best[end] = {unk_id, candidate, static_cast<int64_t>(pos)};
            }
        }
        pos += char_len;
    }
    // Follows the stored starts from the end to 0. Each start lies before its end, so the walk
    // finishes; the pieces come out last to first and are reversed afterwards.
    for (int64_t end = static_cast<int64_t>(size); end > 0;) {
        const Node& n = best[static_cast<size_t>(end)];
        spans.emplace_back(static_cast<size_t>(n.start), static_cast<size_t>(end));
        ids.push_back(n.id);
        end = n.start;
    }
    std::reverse(spans.begin(), spans.end());
    std::reverse(ids.begin(), ids.end());
    // Adjacent unknown characters form one unknown piece, as SentencePiece (and T5's training data)
    // has them.
    size_t kept = 0;
    for (size_t k = 0; k < ids.size(); ++k) {
        // The lists are compacted in place. With 2 as the unknown id, ids 5, 2, 2, 7 over spans
        // 0-1, 1-2, 2-3, 3-4 become 5, 2, 7 over 0-1, 1-3, 3-4.
        if (kept > 0 && ids[k] == unk_id && ids[kept - 1] == unk_id) {
            spans[kept - 1].second = spans[k].second;
            continue;
        }
        spans[kept] = spans[k];
        ids[kept] = ids[k];
        ++kept;
    }
    spans.resize(kept);
    ids.resize(kept);
}

// Fills `ids` only on success: the result is gathered in a local list and moved over at the end,
// so a failed call leaves `ids` empty.
bool T5UniGramTokenizer::encode(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece,
                                std::string* error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (status != 0) {
        return tokenizer_fail(
            error, "the Unigram vocabulary is unusable (status " + std::to_string(status) + "): " + status_reason_);
    }
    if (!check_prompt_utf8(text, error)) {
        return false;
    }
    // This path must branch off before normalising, because it looks for special tokens in the raw
    // text and normalises each run between them separately.
    if (file_pipeline_) {
        return encode_file(text, ids, on_piece, error);
    }
    const std::string normalized = normalize(text);
    // A text that normalises to nothing is a success with no ids, not an error.
    if (normalized.empty()) {
        return true;
    }
    std::vector<int> out;
    std::string listed;
    const bool log = tavrin_log_enabled();
    auto record = [&](const std::string& piece) {
        if (log) {
            listed += "\"" + piece + "\", ";
        }
    };
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<int> piece_ids;
    for (auto& [piece, special] : split_special(normalized)) {
        if (special) {
            // The callback is asked first and can claim a special token by returning true; the
            // built-in ids are used only if it does not.
            if (on_piece && on_piece(piece, out)) {
                record(piece);
            } else if (piece == unk_token) {
                out.push_back(unk_id);
                record(unk_token);
            } else if (piece == eos_token) {
                out.push_back(eos_id);
                record(eos_token);
            } else if (piece == pad_token) {
                out.push_back(pad_id);
                record(pad_token);
            }
            continue;
        }
        const std::string marked = pre_tokenizer_.tokenize(piece);
        // segment() clears both lists on entry, so they can be reused from one run to the next.
        segment(marked, spans, piece_ids);
        out.insert(out.end(), piece_ids.begin(), piece_ids.end());
        if (log) {
            for (auto [start, end] : spans) {
                record(marked.substr(start, end - start));
            }
        }
    }
    if (log) {
        LOG_VERBOSE("split prompt \"%s\" to tokens %s", tavrin::escape_line_breaks(text).c_str(),
                    tavrin::escape_line_breaks("[" + listed + "]").c_str());
    }
    ids = std::move(out);
    return true;
}

bool T5UniGramTokenizer::encode_file(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece,
                                     std::string* error) {
    std::vector<int> out;
    std::string listed;
    const bool log = tavrin_log_enabled();
    bool at_start = true;
    // Exceptions from the steps, such as the length limit in normalize_steps(), become an ordinary
    // failure with a message, and the ids gathered so far are discarded.
    try {
        for (auto& [piece, special] : split_special(text)) {
            if (special) {
                if (on_piece && on_piece(piece, out)) {
                    listed += log ? "\"" + piece + "\", " : "";
                } else {
                    // Without a claim by the callback, the id comes from the first added token
                    // with this text.
                    for (const auto& [token, id] : added_) {
                        if (token == piece) {
                            out.push_back(id);
                            listed += log ? "\"" + piece + "\", " : "";
                            break;
                        }
                    }
                }
            } else {
                append_file_pipeline(piece, at_start, out, log ? &listed : nullptr);
            }
            // Any part ends the start of the text, a special token included: after a leading
            // special token the next run no longer gets the prefix meant for the first word.
            at_start = false;
        }
    } catch (const std::exception& e) {
        return tokenizer_fail(error, std::string("cannot encode the prompt: ") + e.what());
    }
    if (log) {
        LOG_VERBOSE("split prompt \"%s\" to tokens %s", tavrin::escape_line_breaks(text).c_str(),
                    tavrin::escape_line_breaks("[" + listed + "]").c_str());
    }
    ids = std::move(out);
    return true;
}
