#include "tokenizers/bpe_tokenizer.h"

#include <queue>
#include <stdexcept>

#include "core/log.h"
#include "core/util.h"

namespace {

constexpr char32_t kPairSeparator = 0xFFFFFFFF;

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) {
        append_utf8(out, cp);
    }
    return out;
}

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
                i += 4;
                if (v >= 0xD800 && v < 0xDC00) {  // a surrogate pair
                    char32_t low = 0;
                    if (i + 2 < text.size() && text[i + 1] == U'\\' && text[i + 2] == U'u' && read4(i + 3, low) &&
                        low >= 0xDC00 && low < 0xE000) {
                        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    } else {
                        return text;
                    }
                } else if (v >= 0xDC00 && v < 0xE000) {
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
    return static_cast<size_t>(h ^ (h >> 32));
}

BPETokenizer::BPETokenizer(const std::string& pattern) {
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
            out.emplace_back(b, unicode_value_to_utf32(b));
            mapped[b] = true;
        }
    };
    add_range(33, 126);
    add_range(161, 172);
    add_range(174, 255);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        if (!mapped[b]) {
            out.emplace_back(b, unicode_value_to_utf32(next++));
        }
    }
    return out;
}

std::vector<std::u32string> BPETokenizer::split_utf32(const std::string& text, char32_t separator) {
    const std::u32string s = utf8_to_utf32(text);
    std::vector<std::u32string> out;
    size_t start = 0;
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

void BPETokenizer::load_merges(const std::vector<std::u32string>& lines, bool unescape) {
    merge_ranks.clear();
    merge_ranks.reserve(lines.size());
    int32_t rank = 0;
    std::u32string key;
    for (const std::u32string& line : lines) {
        const size_t blank = line.find(U' ');
        std::u32string first = blank == std::u32string::npos ? line : line.substr(0, blank);
        std::u32string second = blank == std::u32string::npos ? line : line.substr(blank + 1);
        if (unescape) {
            first = json_unescape(first);
            second = json_unescape(second);
        }
        key.assign(first);
        key += kPairSeparator;
        key += second;
        merge_ranks[key] = rank++;
    }
    merge_count = static_cast<int32_t>(lines.size());
}

void BPETokenizer::add_vocab(const std::u32string& token, int32_t id) {
    vocab[token] = id;
    id_to_token[id] = token;
}

int32_t BPETokenizer::token_id(const std::u32string& token, int32_t fallback) const {
    auto it = vocab.find(token);
    return it == vocab.end() ? fallback : it->second;
}

int32_t BPETokenizer::merge_rank(const std::u32string& first, const std::u32string& second, std::u32string& key) const {
    key.assign(first);
    key += kPairSeparator;
    key += second;
    auto it = merge_ranks.find(key);
    return it == merge_ranks.end() ? -1 : it->second;
}

std::string BPETokenizer::decode_token(int id) const {
    auto it = id_to_token.find(id);
    return it == id_to_token.end() ? std::string() : to_utf8(it->second);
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
std::vector<std::u32string> BPETokenizer::bpe(const std::u32string& word) const {
    const std::u32string suffix = utf8_to_utf32(end_of_word_suffix);
    const size_t n = word.size();
    if (n <= 1) {
        return {word + suffix};
    }
    struct Symbol {
        std::u32string text;
        size_t prev, next;
        uint32_t generation;
        bool alive;
    };
    std::vector<Symbol> symbols(n);
    for (size_t i = 0; i < n; ++i) {
        symbols[i] = {std::u32string(1, word[i]), i == 0 ? n : i - 1, i + 1 == n ? n : i + 1, 0, true};
    }
    symbols[n - 1].text += suffix;

    struct Candidate {
        int32_t rank;
        size_t left, right;
        uint32_t left_generation, right_generation;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    std::u32string key;
    auto push = [&](size_t i) {
        if (i >= n || symbols[i].next >= n) {
            return;
        }
        const size_t j = symbols[i].next;
        const int32_t rank = merge_rank(symbols[i].text, symbols[j].text, key);
        if (rank >= 0) {
            queue.push({rank, i, j, symbols[i].generation, symbols[j].generation});
        }
    };
    for (size_t i = 0; i + 1 < n; ++i) {
        push(i);
    }
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        Symbol& left = symbols[c.left];
        Symbol& right = symbols[c.right];
        if (!left.alive || !right.alive || left.next != c.right || left.generation != c.left_generation ||
            right.generation != c.right_generation) {
            continue;
        }
        left.text += right.text;
        left.next = right.next;
        ++left.generation;
        right.alive = false;
        if (right.next < n) {
            symbols[right.next].prev = c.left;
        }
        push(left.prev);
        push(c.left);
    }
    std::vector<std::u32string> pieces;
    for (size_t i = 0; i < n; i = symbols[i].next) {
        pieces.push_back(std::move(symbols[i].text));
    }
    return pieces;
}

std::string BPETokenizer::byte_level_symbols(const std::string& word) const {
    std::string out;
    out.reserve(word.size() * 2);
    for (unsigned char b : word) {
        out += to_utf8(byte_to_symbol.at(b));
    }
    return out;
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
    const bool log = tavrin_log_enabled();
    std::string listed;
    auto list_piece = [&](const std::string& piece) {
        if (log) {
            listed += "\"" + piece + "\", ";
        }
    };
    std::vector<int> out;
    const std::string source = normalize_first ? normalize(text) : text;
    std::vector<std::string> words;
    for (std::string& segment : split_with_special_tokens(source, special_tokens)) {
        if (is_special_token(segment)) {
            list_piece(segment);
            if (on_piece && on_piece(segment, out)) {
                continue;
            }
            out.push_back(token_id(utf8_to_utf32(segment), 0));
            continue;
        }
        if (!token_split(segment, words, error)) {
            return false;
        }
        for (std::string& word : words) {
            if (on_piece && on_piece(word, out)) {
                list_piece(word);
                continue;
            }
            const std::string normalized = normalize_first ? word : normalize(word);
            const std::u32string symbols =
                byte_level ? utf8_to_utf32(byte_level_symbols(normalized)) : utf8_to_utf32(normalized);
            if (symbols.empty()) {
                continue;
            }
            for (const std::u32string& piece : bpe(symbols)) {
                auto it = vocab.find(piece);
                if (it != vocab.end()) {
                    out.push_back(it->second);
                    list_piece(to_utf8(piece));
                } else if (byte_fallback) {
                    for (unsigned char b : to_utf8(piece)) {
                        char name[8];
                        snprintf(name, sizeof(name), "<0x%02X>", b);
                        out.push_back(token_id(utf8_to_utf32(name), unk_id));
                        list_piece(name);
                    }
                } else {
                    out.push_back(unk_id);
                    list_piece(to_utf8(piece));
                }
            }
        }
    }
    if (log) {
        LOG_VERBOSE("split prompt \"%s\" to %zu tokens %s", escape_line_breaks(text).c_str(), out.size(),
                    escape_line_breaks("[" + listed + "]").c_str());
    }
    ids = std::move(out);
    return true;
}
