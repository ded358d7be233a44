#include "core/base/prompt_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

// 1.1 in single precision, and 1 / 1.1f computed in single precision (0x3F68BA2E).
constexpr float kParenFactor = 1.1f;
const float kSquareFactor = 1.0f / kParenFactor;
constexpr size_t kMaxTextRun = 1024;

bool is_word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_run_char(char c) {
    return c != '\\' && c != '(' && c != ')' && c != '[' && c != ']' && c != ':' && c != 'B';
}

enum class TokenKind { EscapedParen, OpenParen, OpenSquare, CloseParen, CloseSquare, Colon, Break, Text };

struct Token {
    TokenKind kind;
    size_t length;
};

// The token starting at p. Every token is searched as if the text began at p, so a word boundary
// always holds before p (this is what makes "xBREAK" contain a BREAK).
Token next_token(std::string_view text, size_t p) {
    const char c = text[p];
    switch (c) {
        case '\\':
            if (p + 1 < text.size()) {
                const char d = text[p + 1];
                if (d == '(') {
                    return {TokenKind::EscapedParen, 2};
                }
                if (d == ')' || d == '[' || d == ']' || d == '\\') {
                    return {TokenKind::Text, 2};
                }
            }
            return {TokenKind::Text, 1};
        case '(':
            return {TokenKind::OpenParen, 1};
        case '[':
            return {TokenKind::OpenSquare, 1};
        case ')':
            return {TokenKind::CloseParen, 1};
        case ']':
            return {TokenKind::CloseSquare, 1};
        case ':':
            return {TokenKind::Colon, 1};
        case 'B':
            if (text.substr(p, 5) == "BREAK" && (p + 5 == text.size() || !is_word_char(text[p + 5]))) {
                return {TokenKind::Break, 5};
            }
            return {TokenKind::Text, 1};
        default: {
            size_t q = p;
            while (q < text.size() && q - p < kMaxTextRun && is_run_char(text[q])) {
                ++q;
            }
            return {TokenKind::Text, q - p};
        }
    }
}

// A weight after ':' at `begin`: an optional sign, digits and dots, then ')'. Returns the index of
// the ')' and the value, or npos.
size_t parse_weight(std::string_view text, size_t begin, float* value) {
    size_t j = begin;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
        ++j;
    }
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) {
        ++j;
    }
    if (j >= text.size() || text[j] != ')' || j == begin) {
        return std::string_view::npos;
    }
    const std::string number(text.substr(begin, j - begin));
    char* end = nullptr;
    const float v = std::strtof(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !std::isfinite(v)) {
        return std::string_view::npos;
    }
    *value = v;
    return j;
}

uint32_t float_bits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return bits;
}

// Bracket factors multiply every entry from the bracket's start to the end of the list. Applying
// them entry by entry costs the nesting depth per entry, so entries are grouped:
// - a zone holds the entries between two neighbouring starts of open brackets; all its entries are
//   covered by the same brackets from now on;
// - entries of a zone whose weights are equal share one value node (their futures are equal too, so
//   they stay equal). A zone keeps the weights of its nodes in one flat array that a factor scales
//   in a single pass; equal weights are united whenever the array has doubled since the last time.
// A factor therefore costs one multiplication per distinct weight in the zones it covers (repeated
// factors drive weights to infinity or zero, where they unite), and every weight is still the same
// chain of single-precision products as entry-by-entry multiplication gives.
class WeightTracker {
public:
    WeightTracker() { new_zone(); }

    // Appends an entry of weight 1 (or -1 for BREAK, kept as a sign: negation commutes with rounding).
    void append(std::string_view text, bool negative) {
        Zone& z = zones_[static_cast<size_t>(tail_)];
        if (z.one_node < 0) {
            z.one_node = add_node(z, 1.0f);
        }
        entries_.push_back({text, z.one_node, negative});
    }

    // The zone a bracket opened now starts at.
    int open_bracket() {
        if (!zones_[static_cast<size_t>(tail_)].values.empty()) {
            new_zone();
        }
        ++zones_[static_cast<size_t>(tail_)].open_count;
        return tail_;
    }

    // Multiplies everything from `zone` to the end by factor and, when `close` is set, ends the
    // bracket that started at `zone`.
    void apply(int zone, float factor, bool close) {
        for (int z = zone; z != -1; z = zones_[static_cast<size_t>(z)].next) {
            Zone& zz = zones_[static_cast<size_t>(z)];
            for (float& v : zz.values) {
                v *= factor;
            }
            zz.one_node = -1;  // no node is known to hold exactly 1 any more
        }
        if (!close) {
            return;
        }
        Zone& z = zones_[static_cast<size_t>(zone)];
        if (--z.open_count == 0 && z.prev != -1) {
            merge_into_prev(zone);
        }
    }

    // Closes the brackets left open at the end: the parentheses from the first pushed to the last,
    // then the square brackets likewise. An entry in zone j gets the paren factors of the brackets
    // starting at or before j, then the square ones: a prefix of each sequence. Sweeping the zones in
    // order with a memo per starting weight reuses the products of every prefix.
    void close_unbalanced(const std::vector<int>& parens, const std::vector<int>& squares) {
        if (parens.empty() && squares.empty()) {
            return;
        }
        struct Chain {
            size_t applied;
            float value;
        };
        std::unordered_map<uint32_t, Chain> paren_memo;
        std::unordered_map<uint32_t, Chain> square_memo;
        auto extend = [](std::unordered_map<uint32_t, Chain>& memo, float v, size_t count, float factor) {
            auto it = memo.try_emplace(float_bits(v), Chain{0, v}).first;
            for (; it->second.applied < count; ++it->second.applied) {
                it->second.value *= factor;
            }
            return it->second.value;
        };
        size_t kp = 0;
        size_t ks = 0;
        for (int z = head_; z != -1; z = zones_[static_cast<size_t>(z)].next) {
            Zone& zone = zones_[static_cast<size_t>(z)];
            while (kp < parens.size() && zones_[static_cast<size_t>(parens[kp])].order <= zone.order) {
                ++kp;
            }
            while (ks < squares.size() && zones_[static_cast<size_t>(squares[ks])].order <= zone.order) {
                ++ks;
            }
            for (float& v : zone.values) {
                v = extend(square_memo, extend(paren_memo, v, kp, kParenFactor), ks, kSquareFactor);
            }
        }
    }

    WeightedPrompt finish() {
        WeightedPrompt result;
        if (entries_.empty()) {
            result.emplace_back("", 1.0f);
            return result;
        }
        std::vector<float> weight(parent_.size(), 0.0f);
        for (int z = head_; z != -1; z = zones_[static_cast<size_t>(z)].next) {
            const Zone& zone = zones_[static_cast<size_t>(z)];
            for (size_t i = 0; i < zone.values.size(); ++i) {
                weight[static_cast<size_t>(zone.nodes[i])] = zone.values[i];
            }
        }
        for (const Entry& e : entries_) {
            float w = weight[static_cast<size_t>(find(e.node))];
            if (e.negative) {
                w = -w;
            }
            if (!result.empty() && result.back().second == w) {
                result.back().first.append(e.text);
            } else {
                result.emplace_back(std::string(e.text), w);
            }
        }
        return result;
    }

private:
    struct Zone {
        std::vector<float> values;  // weight of each node, parallel to `nodes`
        std::vector<int> nodes;     // root nodes of the zone
        size_t united_size = 0;     // size after the last union of equal weights
        int one_node = -1;          // a node of weight exactly 1, when known
        int open_count = 0;
        int prev = -1;
        int next = -1;
        int order = 0;  // creation order = position order
    };
    struct Entry {
        std::string_view text;
        int node;
        bool negative;
    };

    void new_zone() {
        Zone z;
        z.order = static_cast<int>(zones_.size());
        z.prev = tail_;
        const int id = static_cast<int>(zones_.size());
        zones_.push_back(std::move(z));
        if (tail_ != -1) {
            zones_[static_cast<size_t>(tail_)].next = id;
        } else {
            head_ = id;
        }
        tail_ = id;
    }

    int add_node(Zone& z, float value) {
        const int id = static_cast<int>(parent_.size());
        parent_.push_back(id);
        z.values.push_back(value);
        z.nodes.push_back(id);
        return id;
    }

    int find(int n) {
        while (parent_[static_cast<size_t>(n)] != n) {
            const int p = parent_[static_cast<size_t>(n)];
            parent_[static_cast<size_t>(n)] = parent_[static_cast<size_t>(p)];
            n = p;
        }
        return n;
    }

    // Unites the nodes of equal weight (same bits) in a zone.
    void unite_equal(Zone& z) {
        const size_t n = z.values.size();
        std::vector<std::pair<uint32_t, int>> keyed(n);
        for (size_t i = 0; i < n; ++i) {
            keyed[i] = {float_bits(z.values[i]), z.nodes[i]};
        }
        std::sort(keyed.begin(), keyed.end());
        z.values.clear();
        z.nodes.clear();
        for (size_t i = 0; i < n; ++i) {
            if (i > 0 && keyed[i].first == keyed[i - 1].first) {
                parent_[static_cast<size_t>(keyed[i].second)] = z.nodes.back();
                continue;
            }
            float v;
            std::memcpy(&v, &keyed[i].first, sizeof(v));
            z.values.push_back(v);
            z.nodes.push_back(keyed[i].second);
        }
        z.united_size = z.values.size();
        z.one_node = -1;
    }

    void merge_into_prev(int id) {
        Zone& z = zones_[static_cast<size_t>(id)];
        Zone& p = zones_[static_cast<size_t>(z.prev)];
        if (p.values.size() < z.values.size()) {
            p.values.swap(z.values);
            p.nodes.swap(z.nodes);
            std::swap(p.united_size, z.united_size);
            std::swap(p.one_node, z.one_node);
        }
        p.values.insert(p.values.end(), z.values.begin(), z.values.end());
        p.nodes.insert(p.nodes.end(), z.nodes.begin(), z.nodes.end());
        if (z.one_node >= 0 && p.one_node < 0) {
            p.one_node = z.one_node;
        }
        z.values = {};
        z.nodes = {};
        if (p.values.size() >= 64 && p.values.size() >= 2 * p.united_size) {
            unite_equal(p);
        }
        p.next = z.next;
        if (z.next != -1) {
            zones_[static_cast<size_t>(z.next)].prev = z.prev;
        } else {
            tail_ = z.prev;
        }
    }

    std::vector<int> parent_;
    std::vector<Zone> zones_;
    std::vector<Entry> entries_;
    int head_ = -1;
    int tail_ = -1;
};

}  // namespace

WeightedPrompt parse_prompt_attention(const std::string& input) {
    const std::string_view text(input);
    WeightTracker weights;
    std::vector<int> parens;
    std::vector<int> squares;
    size_t p = 0;
    while (p < text.size()) {
        const Token token = next_token(text, p);
        const size_t rest = p + token.length;
        switch (token.kind) {
            case TokenKind::Colon: {
                float value = 0.0f;
                const size_t close = parse_weight(text, rest, &value);
                if (close != std::string_view::npos) {
                    if (!parens.empty()) {
                        weights.apply(parens.back(), value, true);
                        parens.pop_back();
                    }
                    p = close + 1;
                    continue;
                }
                weights.append(text.substr(p, 1), false);
                break;
            }
            case TokenKind::OpenParen:
                parens.push_back(weights.open_bracket());
                break;
            case TokenKind::OpenSquare:
                squares.push_back(weights.open_bracket());
                break;
            case TokenKind::CloseParen:
                if (!parens.empty()) {
                    weights.apply(parens.back(), kParenFactor, true);
                    parens.pop_back();
                } else {
                    weights.append(text.substr(p, 1), false);
                }
                break;
            case TokenKind::CloseSquare:
                if (!squares.empty()) {
                    weights.apply(squares.back(), kSquareFactor, true);
                    squares.pop_back();
                } else {
                    weights.append(text.substr(p, 1), false);
                }
                break;
            case TokenKind::EscapedParen:
                weights.append("(", false);
                break;
            case TokenKind::Break:
                weights.append("BREAK", true);
                break;
            case TokenKind::Text:
                weights.append(text.substr(p, token.length), false);
                break;
        }
        p = rest;
    }
    weights.close_unbalanced(parens, squares);
    return weights.finish();
}

namespace {

struct QuotePair {
    std::string_view open;
    std::string_view close;
};

const std::vector<QuotePair>& quote_pairs() {
    static const std::vector<QuotePair> pairs = {
        {"'", "'"},
        {"\"", "\""},
        {"\xE2\x80\x98", "\xE2\x80\x99"},  // ‘ ’
        {"\xE2\x80\x9C", "\xE2\x80\x9D"},  // “ ”
    };
    return pairs;
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A "'" with ASCII letters directly on both sides.
bool is_apostrophe(std::string_view text, size_t pos) {
    return text[pos] == '\'' && pos > 0 && pos + 1 < text.size() && is_ascii_letter(text[pos - 1]) &&
           is_ascii_letter(text[pos + 1]);
}

// Length of the UTF-8 character starting at pos, judged by its first byte; a stray or cut-off
// sequence counts as one byte.
size_t utf8_char_length(std::string_view text, size_t pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    size_t len = 1;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
    }
    return pos + len <= text.size() ? len : 1;
}

bool continues_with(std::string_view text, size_t pos, std::string_view mark) {
    return text.substr(pos, mark.size()) == mark;
}

}  // namespace

WeightedPrompt split_quotation_attention(const WeightedPrompt& items) {
    WeightedPrompt result;
    for (const auto& item : items) {
        // Named, not a structured binding: the lambda below captures the weight.
        const std::string_view text(item.first);
        const float weight = item.second;
        size_t start = 0;
        size_t pos = 0;
        auto emit_quoted = [&result, weight = weight](std::string_view quoted) {
            for (size_t i = 0; i < quoted.size();) {
                const size_t len = utf8_char_length(quoted, i);
                result.emplace_back(std::string(quoted.substr(i, len)), weight);
                i += len;
            }
        };
        while (pos < text.size()) {
            bool quoted = false;
            for (const QuotePair& pair : quote_pairs()) {
                if (!continues_with(text, pos, pair.open) || is_apostrophe(text, pos)) {
                    continue;
                }
                const bool distinct = pair.open != pair.close;
                size_t j = pos + pair.open.size();
                size_t end = std::string_view::npos;
                while (j < text.size()) {
                    if (distinct && continues_with(text, j, pair.open)) {
                        break;
                    }
                    if (continues_with(text, j, pair.close)) {
                        if (pair.close == "'" && is_apostrophe(text, j)) {
                            j += 1;
                            continue;
                        }
                        end = j;
                        break;
                    }
                    j += utf8_char_length(text, j);
                }
                if (end == std::string_view::npos) {
                    continue;
                }
                if (start < pos) {
                    result.emplace_back(std::string(text.substr(start, pos - start)), weight);
                }
                const size_t after = end + pair.close.size();
                emit_quoted(text.substr(pos, after - pos));
                start = pos = after;
                quoted = true;
                break;
            }
            if (!quoted) {
                pos += utf8_char_length(text, pos);
            }
        }
        if (start < text.size()) {
            result.emplace_back(std::string(text.substr(start)), weight);
        }
    }
    return result;
}
