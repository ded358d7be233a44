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
        if (len == 0) {
            return tokenizer_fail(error, "prompt is not valid UTF-8 (byte offset " + std::to_string(i) + ")");
        }
        i += len;
    }
    return true;
}

std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens) {
    std::vector<std::string> out;
    size_t offset = 0;
    while (offset < text.size()) {
        size_t best_pos = std::string::npos;
        size_t best_len = 0;
        for (const std::string& token : special_tokens) {
            if (token.empty()) {
                continue;
            }
            const size_t pos = text.find(token, offset);
            if (pos == std::string::npos) {
                continue;
            }
            if (pos < best_pos || (pos == best_pos && token.size() > best_len)) {
                best_pos = pos;
                best_len = token.size();
            }
        }
        const size_t run_end = best_pos == std::string::npos ? text.size() : best_pos;
        if (run_end > offset) {
            out.push_back(text.substr(offset, run_end - offset));
        }
        if (best_pos == std::string::npos) {
            break;
        }
        out.push_back(text.substr(best_pos, best_len));
        offset = best_pos + best_len;
    }
    return out;
}

bool Tokenizer::is_special_token(const std::string& piece) const {
    return std::find(special_tokens.begin(), special_tokens.end(), piece) != special_tokens.end();
}

bool Tokenizer::tokenize(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece, bool pad,
                         uint64_t length, uint64_t max_length, bool chunked, std::string* error) {
    const bool ok = encode(text, ids, on_piece, error);
    if (!ok) {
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
    if (weights != nullptr && weights->size() != n) {
        LOG_ERROR("tokens size != weights size");
        return;
    }
    const uint64_t specials = (add_bos ? 1 : 0) + (add_eos ? 1 : 0);
    Framed out;

    // One window of `count` ids from `start`, padded up to `target` entries.
    auto build = [&](size_t start, size_t count, uint64_t target) {
        Framed w;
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

    if (max_length == 0 || std::max<uint64_t>(length, n + specials) <= max_length) {
        out = build(0, n, length);
    } else if (chunked) {
        if (length <= specials) {
            out = build(0, n, length);
        } else {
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
    const bool skip_bos = framing(bos_id);
    const bool skip_eos = framing(eos_id);
    const bool skip_pad = framing(pad_id);
    std::string joined;
    for (int id : ids) {
        if ((skip_bos && id == bos_id) || (skip_eos && id == eos_id) || (skip_pad && id == pad_id)) {
            continue;
        }
        std::string token = decode_token(id);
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
        if (joined[i] == ' ' && i + 1 < joined.size() && joined[i + 1] == ',') {
            continue;
        }
        collapsed += joined[i];
    }
    text = tavrin::trim(collapsed);
    return true;
}
