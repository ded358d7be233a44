#include "tokenizers/t5_unigram_tokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/base/util.h"
#include "tokenizers/vocab_data.h"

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
        if (!first) {
            out += replacement;
        }
        out.append(text, start, blank - start);
        first = false;
        start = blank + 1;
    }
    return out;
}

void ByteTrie::build(std::vector<std::pair<std::string, int>> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const int c = a.first.compare(b.first);  // std::string compares bytes as unsigned char
        return c != 0 ? c < 0 : a.second < b.second;
    });
    // Breadth-first layout: the children of a node are contiguous and sorted by byte.
    nodes_.assign(1, Node{});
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
                if (nodes_[r.node].value < 0) {
                    nodes_[r.node].value = entries[i].second;
                }
                ++i;
            }
            nodes_[r.node].first_child = static_cast<uint32_t>(nodes_.size());
            while (i < r.end) {
                const unsigned char byte = static_cast<unsigned char>(entries[i].first[r.depth]);
                size_t j = i;
                while (j < r.end && static_cast<unsigned char>(entries[j].first[r.depth]) == byte) {
                    ++j;
                }
                const uint32_t child = static_cast<uint32_t>(nodes_.size());
                nodes_.push_back(Node{});
                labels_.push_back(byte);
                ++nodes_[r.node].child_count;
                next.push_back({child, i, j, r.depth + 1});
                i = j;
            }
        }
        level = std::move(next);
    }
    for (uint32_t& child : root_children_) {
        child = kNone;
    }
    for (uint32_t c = nodes_[kRoot].first_child; c < nodes_[kRoot].first_child + nodes_[kRoot].child_count; ++c) {
        root_children_[labels_[c]] = c;
    }
}

uint32_t ByteTrie::walk(uint32_t node, unsigned char byte) const {
    if (node == kRoot) {
        return nodes_.size() > 1 ? root_children_[byte] : kNone;
    }
    const Node& n = nodes_[node];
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

namespace {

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
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return true;
}

}  // namespace

bool PrecompiledCharsMap::load(const std::string& blob) {
    units_.clear();
    replacements_.clear();
    if (blob.size() < 4) {
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    const uint32_t trie_size = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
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

std::pair<std::string_view, size_t> PrecompiledCharsMap::normalize_prefix(const std::string& text, size_t pos) const {
    // The longest rule: a common-prefix search over the double array (darts-clone's unit layout).
    auto offset = [](uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
    auto label = [](uint32_t unit) { return unit & ((1u << 31) | 0xFFu); };
    auto has_leaf = [](uint32_t unit) { return ((unit >> 8) & 1u) == 1u; };
    size_t longest = 0;
    uint32_t longest_value = 0;
    if (!units_.empty()) {
        size_t node = offset(units_[0]);
        for (size_t i = pos; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            node ^= c;
            if (node >= units_.size()) {
                break;
            }
            const uint32_t unit = units_[node];
            if (label(unit) != c) {
                break;
            }
            node ^= offset(unit);
            if (node >= units_.size()) {
                break;
            }
            if (has_leaf(unit)) {
                longest = i + 1 - pos;
                longest_value = units_[node] & 0x7FFFFFFFu;
            }
        }
    }
    if (longest > 0 && longest_value < replacements_.size()) {
        const size_t end = replacements_.find('\0', longest_value);
        const std::string_view all(replacements_);
        return {all.substr(longest_value, end == std::string::npos ? std::string::npos : end - longest_value), longest};
    }
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    char32_t cp = 0;
    const size_t len = s[0] < 0x80 ? 1 : tavrin::decode_utf8_char(s, text.size() - pos, &cp, nullptr);
    if (len == 0) {
        return {"\xEF\xBF\xBD", 1};
    }
    return {std::string_view(text).substr(pos, len), len};
}

T5UniGramTokenizer::T5UniGramTokenizer(bool umt5) {
    const std::string document = umt5 ? load_umt5_tokenizer_json() : load_t5_tokenizer_json();
    if (document.empty()) {
        throw std::runtime_error(umt5 ? kUmt5VocabHint : "the T5 vocabulary is not built into this program");
    }
    construct(umt5, document);
}

T5UniGramTokenizer::T5UniGramTokenizer(bool umt5, const std::string& document) {
    construct(umt5, document);
}

void T5UniGramTokenizer::construct(bool umt5, const std::string& document) {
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
    InitializePieces(document);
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
    if (model.contains("unk_id") && model["unk_id"].is_number_integer()) {
        unk_id = model["unk_id"].get<int32_t>();
    }
    if (doc.contains("normalizer") && doc["normalizer"].is_object()) {
        const nlohmann::json& norm = doc["normalizer"];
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

int T5UniGramTokenizer::OneCharLen(const char* src) {
    static const int kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLengths[(*reinterpret_cast<const unsigned char*>(src) & 0xFF) >> 4];
}

std::string T5UniGramTokenizer::normalize(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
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
            if (best[end].start < 0 || candidate > best[end].score) {
                best[end] = {id, candidate, static_cast<int64_t>(pos)};
            }
            if (end - pos == char_len) {
                single_char = true;
            }
        }
        if (!single_char) {
            const size_t end = pos + char_len;
            const float candidate = base + unk_score;
            if (best[end].start < 0 || candidate > best[end].score) {
                best[end] = {unk_id, candidate, static_cast<int64_t>(pos)};
            }
        }
        pos += char_len;
    }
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
    const std::string normalized = normalize(text);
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
