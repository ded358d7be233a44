/*
 * Cuts prompt text around special tokens, frames id sequences for a text encoder and joins ids
 * back into text. The cut walks a byte trie that Tokenizer builds on first use and rebuilds when
 * the token list differs. Concrete tokenizers supply encode and decode_token, which tokenize and
 * decode call here. Framing assembles ids, weights and mask together in scratch vectors and moves
 * them to the caller at the end, so the three stay aligned entry by entry.
 */
#include "tokenizers/tokenizer.h"

#include <algorithm>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/base/util.h"

bool tokenizer_fail(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    } else {
        LOG_ERROR("%s", message.c_str());
    }
    return false;
}

bool check_prompt_utf8(const std::string& text, std::string* error) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const size_t len = tavrin::decode_utf8_char(s + i, text.size() - i, &cp, nullptr);
        // Nothing has advanced yet, so `i` is the offset of the first byte of the bad sequence.
        // Going on with a length of 0 would loop here for ever.
        if (len == 0) {
            return tokenizer_fail(error, "prompt is not valid UTF-8 (byte offset " + std::to_string(i) + ")");
        }
        i += len;
    }
    return true;
}

// Node 0 is the root, so `terminal_` starts with one entry and its size is the number of the next
// new node. "<a>" creates nodes 1, 2 and 3; "<b>" then reuses node 1 for "<" and adds 4 and 5.
SpecialTokenSplitter::SpecialTokenSplitter(const std::vector<std::string>& tokens) : terminal_(1, false) {
    for (const std::string& token : tokens) {
        if (token.empty()) {
            continue;
        }
        first_byte_[static_cast<unsigned char>(token[0])] = true;
        uint32_t node = 0;
        for (unsigned char byte : token) {
            // The key keeps the byte in the low 8 bits and the parent node above them; widening
            // before the shift keeps the node's high bits. For an edge that already exists,
            // emplace changes nothing and returns the old child.
            const auto [it, added] =
                edges_.emplace((static_cast<uint64_t>(node) << 8) | byte, static_cast<uint32_t>(terminal_.size()));
            if (added) {
                terminal_.push_back(false);
            }
            node = it->second;
        }
        terminal_[node] = true;
    }
}

size_t SpecialTokenSplitter::longest_at(const std::string& text, size_t pos) const {
    // Rejects a position with one array read before any hash lookup. `pos` must lie inside the
    // text.
    if (!first_byte_[static_cast<unsigned char>(text[pos])]) {
        return 0;
    }
    size_t longest = 0;
    uint32_t node = 0;
    for (size_t i = pos; i < text.size(); ++i) {
        auto it = edges_.find((static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(text[i]));
        if (it == edges_.end()) {
            break;
        }
        node = it->second;
        // The walk goes on past a complete token because a longer one may share its prefix: with
        // "<a>" and "<a>b" on the text "<a>b", `longest` becomes 3 and then 4. If the longer one
        // breaks off, the last complete length stands.
        if (terminal_[node]) {
            longest = i + 1 - pos;
        }
    }
    return longest;
}

// Scanning from the left and taking the longest token at the first position where one starts finds
// the earliest occurrence and, there, the longest token: the same cut as searching for every token.
std::vector<std::pair<std::string, bool>> SpecialTokenSplitter::split(const std::string& text) const {
    std::vector<std::pair<std::string, bool>> out;
    size_t run = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t length = longest_at(text, pos);
        if (length == 0) {
            ++pos;
            continue;
        }
        // `run` marks where the pending ordinary text begins. In "hi<a>!" the token is found at 2,
        // so "hi" goes out first, then "<a>", and "!" is left for the tail. Adjacent tokens give
        // pos == run and no empty piece.
        if (pos > run) {
            out.emplace_back(text.substr(run, pos - run), false);
        }
        out.emplace_back(text.substr(pos, length), true);
        pos += length;
        run = pos;
    }
    if (text.size() > run) {
        out.emplace_back(text.substr(run), false);
    }
    return out;
}

std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens) {
    std::vector<std::string> out;
    // The splitter is a temporary, but split returns its vector by value and the loop keeps that
    // alive, so the strings can be moved out.
    for (auto& piece : SpecialTokenSplitter(special_tokens).split(text)) {
        out.push_back(std::move(piece.first));
    }
    return out;
}

std::vector<std::pair<std::string, bool>> Tokenizer::split_special(const std::string& text) {
    // The whole list is compared because `special_tokens` is public and can change without
    // add_special_token.
    if (!splitter_ || splitter_tokens_ != special_tokens) {
        splitter_ = std::make_shared<const SpecialTokenSplitter>(special_tokens);
        splitter_tokens_ = special_tokens;
    }
    return splitter_->split(text);
}

bool Tokenizer::is_special_token(const std::string& piece) const {
    return std::find(special_tokens.begin(), special_tokens.end(), piece) != special_tokens.end();
}

bool Tokenizer::tokenize(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece, bool pad,
                         uint64_t length, uint64_t max_length, bool chunked, std::string* error) {
    const bool ok = encode(text, ids, on_piece, error);
    if (!ok) {
        // encode may have appended ids before it failed; none of them reach the caller.
        ids.clear();
        return false;
    }
    if (pad) {
        pad_tokens(ids, nullptr, nullptr, length, max_length, chunked);
    }
    return true;
}

namespace {

struct Framed {
    std::vector<int> ids;
    std::vector<float> weights;
    std::vector<float> mask;
};

}  // namespace

void Tokenizer::pad_tokens(std::vector<int>& ids, std::vector<float>* weights, std::vector<float>* mask,
                           uint64_t length, uint64_t max_length, bool chunked) const {
    const size_t n = ids.size();
    // Weights pair with ids by index. On a mismatch the vectors are left as they were, unframed.
    if (weights != nullptr && weights->size() != n) {
        LOG_ERROR("tokens size != weights size");
        return;
    }
    const uint64_t specials = (add_bos ? 1 : 0) + (add_eos ? 1 : 0);
    Framed out;

    // One window of `count` ids from `start`, padded up to `target` entries.
    auto build = [&](size_t start, size_t count, uint64_t target) {
        Framed w;
        // `target` is a minimum, not a limit: a window with more entries than that keeps them all.
        const size_t size = std::max<uint64_t>(count + specials, target);
        w.ids.reserve(size);
        if (weights != nullptr) {
            w.weights.reserve(size);
        }
        if (mask != nullptr) {
            w.mask.reserve(size);
        }
        auto push = [&](int id, float weight, float m) {
            w.ids.push_back(id);
            if (weights != nullptr) {
                w.weights.push_back(weight);
            }
            if (mask != nullptr) {
                w.mask.push_back(m);
            }
        };
        if (add_bos) {
            push(bos_id, 1.0f, 1.0f);
        }
        for (size_t i = start; i < start + count; ++i) {
            push(ids[i], weights != nullptr ? (*weights)[i] : 1.0f, 1.0f);
        }
        if (add_eos) {
            push(eos_id, 1.0f, 1.0f);
        }
        if (w.ids.size() < target) {
            const size_t pad = target - w.ids.size();
            // Padding goes outside the begin and end tokens. With pad_left, both special tokens,
            // one id and a target of 5, the result is pad, pad, begin, id, end.
            auto insert_pad = [&](auto& v, auto value) { v.insert(pad_left ? v.begin() : v.end(), pad, value); };
            insert_pad(w.ids, pad_id);
            if (weights != nullptr) {
                insert_pad(w.weights, 1.0f);
            }
            if (mask != nullptr) {
                insert_pad(w.mask, 0.0f);
            }
        }
        return w;
    };
    auto append = [&](Framed&& w) {
        out.ids.insert(out.ids.end(), w.ids.begin(), w.ids.end());
        out.weights.insert(out.weights.end(), w.weights.begin(), w.weights.end());
        out.mask.insert(out.mask.end(), w.mask.begin(), w.mask.end());
    };

    // A max_length of 0 means no limit. Otherwise both the padded and the framed size must fit: 10
    // ids with two special tokens, length 77 and max_length 77 give one window with 65 padding
    // entries.
    if (max_length == 0 || std::max<uint64_t>(length, n + specials) <= max_length) {
        out = build(0, n, length);
    } else if (chunked) {
        // Without room for at least one id per window, the unsigned subtraction below would give 0
        // or wrap, and a step of 0 would never end the loop. One unsplit window is built instead.
        if (length <= specials) {
            out = build(0, n, length);
        } else {
            // Each window carries `run` ids of the text. With length 77 and two special tokens
            // that is 75, so 100 ids become windows of 75 and 25 ids, the second padded, 154
            // entries in all.
            const size_t run = static_cast<size_t>(length - specials);
            for (size_t start = 0; start < n; start += run) {
                append(build(start, std::min(run, n - start), length));
            }
        }
    } else {
        out = build(0, n, 0);
        const size_t size = static_cast<size_t>(max_length);
        out.ids.resize(size, 0);
        if (weights != nullptr) {
            out.weights.resize(size, 0.0f);
        }
        if (mask != nullptr) {
            out.mask.resize(size, 0.0f);
        }
        // The cut may have removed the end token, so the last entry is overwritten with it. 100
        // ids with two special tokens make 102 entries; cut to 77, they hold the begin token, 75
        // ids and the end token.
        if (add_eos && !out.ids.empty()) {
            out.ids.back() = eos_id;
            if (weights != nullptr) {
                out.weights.back() = 1.0f;
            }
            if (mask != nullptr) {
                out.mask.back() = 1.0f;
            }
        }
    }
    ids = std::move(out.ids);
    if (weights != nullptr) {
        *weights = std::move(out.weights);
    }
    if (mask != nullptr) {
        *mask = std::move(out.mask);
    }
}

bool Tokenizer::decode(const std::vector<int>& ids, std::string& text, std::string* error) const {
    text.clear();
    if (error != nullptr) {
        error->clear();
    }
    // Begin, end and padding ids are dropped only when they stand for a special token: with CLIP's
    // padding id 0 or Qwen2's unused begin id 0, id 0 is the text "!", which must survive.
    auto framing = [&](int id) {
        try {
            return is_special_token(decode_token(id));
        } catch (const std::out_of_range&) {  // a framing id the vocabulary lacks frames nothing
            return false;
        }
    };
    // Settled once before the loop, since each answer costs a decode and a search of the special
    // tokens.
    const bool skip_bos = framing(bos_id);
    const bool skip_eos = framing(eos_id);
    const bool skip_pad = framing(pad_id);
    std::string joined;
    for (int id : ids) {
        if ((skip_bos && id == bos_id) || (skip_eos && id == eos_id) || (skip_pad && id == pad_id)) {
            continue;
        }
        std::string token = decode_token(id);
        // With the suffix "</w>", "cat</w>" adds "cat " to the text, while a piece without it
        // joins directly to the next one.
        if (!end_of_word_suffix.empty() && tavrin::ends_with(token, end_of_word_suffix)) {
            token.resize(token.size() - end_of_word_suffix.size());
            joined += token;
            joined += ' ';
        } else {
            joined += token;
        }
    }
    std::string collapsed;
    collapsed.reserve(joined.size());
    for (size_t i = 0; i < joined.size(); ++i) {
        // Only the blank directly before a comma goes: "a ," becomes "a,", but "a  ," keeps one of
        // its two blanks.
        if (joined[i] == ' ' && i + 1 < joined.size() && joined[i + 1] == ',') {
            continue;
        }
        collapsed += joined[i];
    }
    text = tavrin::trim(collapsed);
    return true;
}
