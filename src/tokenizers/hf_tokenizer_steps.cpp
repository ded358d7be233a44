/*
 * Runs the steps of a tokenizer file over text: encoding goes through apply_normalizers and then
 * pre_tokenize, decoding through apply_decoders. Each of these walks its Step list in order and
 * swaps two buffers, so a step reads what the step before it wrote. Replace and Split steps both
 * rest on Pattern::find_matches, which yields byte offsets, while the ByteLevel steps of both
 * directions share one ByteTable. A failing step ends the chain by returning false through report.
 */
#include "tokenizers/hf_tokenizer_steps.h"

#include <algorithm>

#include "core/base/log.h"
#include "tokenizers/unicode_text.h"

namespace hf {

// The constant false lets a failing step report its reason and leave in a single return statement.
bool report(std::string* error, const std::string& reason) {
    if (error != nullptr) {
        *error = "tokenizer.json: " + reason;
    } else {
        LOG_ERROR("tokenizer.json: %s", reason.c_str());
    }
    return false;
}

// Matches are half-open byte ranges in ascending order. A regex takes precedence over the literal,
// and after a failure the list is empty, so no caller sees half a result.
bool Pattern::find_matches(const std::string& text, Matches& out, std::string* error) const {
    out.clear();
    if (regex) {
        std::string message;
        if (!regex->find_matches(text, out, &message)) {
            out.clear();
            return report(error, "regex search failed: " + message);
        }
        return true;
    }
    if (!literal.empty()) {
        size_t pos = 0;
        while ((pos = text.find(literal, pos)) != std::string::npos) {
            out.emplace_back(pos, pos + literal.size());
            // Resuming behind the whole match keeps the ranges disjoint: "aa" in "aaa" gives only
            // (0,2).
            pos += literal.size();
        }
        return true;
    }
    size_t pos = 0;
    // The empty literal yields zero-length matches at code point borders, never inside a
    // character: "aé" gives (0,0), (1,1) and (3,3), and an empty text gives just (0,0).
    out.emplace_back(0, 0);
    while (pos < text.size()) {
        char32_t cp = 0;
        if (!next_code_point(text, pos, cp)) {
            out.clear();
            return report(error, "invalid UTF-8 input");
        }
        out.emplace_back(pos, pos);
    }
    return true;
}

// The 188 bytes marked below stand for the code point of the same number. The other 68 take 256 to
// 323 in byte order, so that no byte becomes a blank or control character: byte 0 becomes 256, the
// blank (32) becomes 288 and byte 173 becomes 323. The map is one-to-one, which is what makes the
// reverse table possible.
ByteTable::ByteTable() {
    bool mapped[256] = {};
    for (int b = 33; b <= 126; ++b) {
        mapped[b] = true;
    }
    for (int b = 161; b <= 172; ++b) {
        mapped[b] = true;
    }
    for (int b = 174; b <= 255; ++b) {
        mapped[b] = true;
    }
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        const char32_t cp = mapped[b] ? static_cast<char32_t>(b) : next++;
        append_utf8(byte_to_symbol[b], cp);
        symbol_to_byte[cp] = static_cast<unsigned char>(b);
    }
}

// The fixed slack keeps short inputs from failing on a modest expansion: 100 bytes may grow to
// 5,696, and an empty text to 4,096.
size_t growth_limit(size_t input_bytes) {
    return input_bytes * kMaxGrowthFactor + kGrowthSlackBytes;
}

// Works in two passes: the first only adds up the resulting size, so an oversized result is
// refused before anything is built. Since out is cleared before text is copied, the two must be
// different strings; on failure out keeps its old content.
bool replace_all(const Pattern& pattern, const std::string& text, const std::string& replacement, std::string& out,
                 std::string* error, size_t max_bytes) {
    Matches matches;
    if (!pattern.find_matches(text, matches, error)) {
        return false;
    }
    // The matches are disjoint parts of the text, so the running size never drops below zero.
    size_t size = text.size();
    for (auto [start, end] : matches) {
        // An empty literal pattern ends here for valid text, because it matches at offset 0 even
        // when the text is empty.
        if (start == end) {
            return report(error, "Replace pattern matched the empty string");
        }
        size = size - (end - start) + replacement.size();
        if (size > max_bytes) {
            return report(error, "Replace steps grow the text past " + std::to_string(max_bytes) + " bytes");
        }
    }
    out.clear();
    out.reserve(text.size());
    size_t cursor = 0;
    for (auto [start, end] : matches) {
        out.append(text, cursor, start - cursor);
        out += replacement;
        cursor = end;
    }
    out.append(text, cursor, std::string::npos);
    return true;
}

// Cuts the text into delimiter and content spans that cover it without gaps, then joins or drops
// spans by behavior. For "a-b" split at "-", Removed gives a, b; Isolated gives a, -, b;
// MergedWithPrevious gives a-, b; MergedWithNext gives a, -b. Contiguous turns "a--b" into a, --,
// b. Pieces are appended to out, which is not cleared, so pre_tokenize can collect the pieces of
// several texts in one list.
bool split_pieces(const Pattern& pattern, const std::string& text, const std::string& behavior, bool invert,
                  std::vector<std::string>& out, std::string* error) {
    Matches matches;
    if (!pattern.find_matches(text, matches, error)) {
        return false;
    }
    struct Span {
        size_t start, end;
        bool delimiter;
    };
    std::vector<Span> spans;
    size_t cursor = 0;
    for (auto [start, end] : matches) {
        if (cursor < start) {
            // With invert the roles swap: the gaps count as delimiters and the matches as content,
            // so Removed then keeps only the matches.
            spans.push_back({cursor, start, invert});
        }
        spans.push_back({start, end, !invert});
        cursor = end;
    }
    if (cursor < text.size()) {
        spans.push_back({cursor, text.size(), invert});
    }
    const bool next = behavior == "MergedWithNext";
    // Walking the spans backwards lets the MergedWithPrevious rule serve MergedWithNext too; the
    // kept spans are turned back afterwards.
    if (next) {
        std::reverse(spans.begin(), spans.end());
    }
    std::vector<Span> kept;
    bool previous = false;
    auto merge_into_last = [&](const Span& s) {
        // A leading delimiter has nothing to join and starts its own span. The first content span
        // of Contiguous also arrives here, because previous starts as false.
        if (kept.empty()) {
            kept.push_back(s);
            return;
        }
        // The min and max are needed because in the reversed walk the joined span lies before the
        // last one, not after it.
        kept.back().start = std::min(kept.back().start, s.start);
        kept.back().end = std::max(kept.back().end, s.end);
    };
    for (const Span& s : spans) {
        if (behavior == "Removed") {
            if (!s.delimiter) {
                kept.push_back(s);
            }
        } else if (behavior == "Isolated") {
            kept.push_back(s);
        } else if (behavior == "Contiguous") {
            if (s.delimiter == previous) {
                merge_into_last(s);
            } else {
                kept.push_back(s);
            }
        } else {  // MergedWithPrevious, MergedWithNext
            // Only the first delimiter of a run is joined; "a--b" with MergedWithPrevious gives
            // a-, -, b.
            if (s.delimiter && !previous) {
                merge_into_last(s);
            } else {
                kept.push_back(s);
            }
        }
        previous = s.delimiter;
    }
    if (next) {
        std::reverse(kept.begin(), kept.end());
    }
    for (const Span& s : kept) {
        // Zero-length matches leave empty spans, which are dropped here; an empty pattern with
        // Isolated thus cuts "ab" into a and b.
        if (s.end > s.start) {
            out.push_back(text.substr(s.start, s.end - s.start));
        }
    }
    return true;
}

namespace {

// Walks the whole text first, since the call to unicode_lowercase has no way to report malformed
// input.
bool lowercase(const std::string& text, std::string& out, std::string* error) {
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        if (!next_code_point(text, pos, cp)) {
            return report(error, "invalid UTF-8 input");
        }
    }
    out = unicode_lowercase(text);
    return true;
}

}  // namespace

// The limit comes from the original text and holds for the whole chain, so several steps cannot
// multiply their allowances. The result reaches out only on success; out is cleared at the start
// and must not be the same string as text.
bool apply_normalizers(const std::vector<Step>& steps, const std::string& text, std::string& out, std::string* error) {
    out.clear();
    const size_t limit = growth_limit(text.size());
    std::string current = text;
    std::string next;
    for (const Step& step : steps) {
        if (step.type == "Replace") {
            if (!replace_all(*step.pattern, current, step.content, next, error, limit)) {
                return false;
            }
        } else if (step.type == "NFC") {
            std::string message;
            if (!unicode_nfc(current, next, &message)) {
                return report(error, "NFC normalization failed: " + message);
            }
        } else if (step.type == "Lowercase") {
            if (!lowercase(current, next, error)) {
                return false;
            }
        } else {
            next = current;
        }
        // Replace checks the limit itself before building; this test covers NFC and Lowercase,
        // which can also lengthen a text.
        if (next.size() > limit) {
            return report(error, "normalizers grow the text past " + std::to_string(limit) + " bytes");
        }
        current.swap(next);
    }
    out = std::move(current);
    return true;
}

// Starts with the whole text as one piece and lets each step cut every piece further. Empty pieces
// vanish at each step, so an empty text yields no pieces, except that an empty step list hands it
// back as one empty piece. The result replaces out, and only on success.
bool pre_tokenize(const std::vector<Step>& steps, const ByteTable& bytes, const std::string& text,
                  std::vector<std::string>& out, std::string* error) {
    std::vector<std::string> current = {text};
    std::vector<std::string> next;
    std::vector<std::string> parts;
    for (const Step& step : steps) {
        next.clear();
        for (std::string& piece : current) {
            if (piece.empty()) {
                continue;
            }
            if (step.type == "Split") {
                if (!split_pieces(*step.pattern, piece, step.behavior, step.invert, next, error)) {
                    return false;
                }
                continue;
            }
            // ByteLevel
            if (step.add_prefix_space && piece[0] != ' ') {
                // The blank goes before each piece that lacks one, not just before the start of
                // the text, and it must be in place before the pattern runs and the bytes are
                // mapped.
                piece.insert(piece.begin(), ' ');
            }
            parts.clear();
            if (step.pattern) {
                if (!split_pieces(*step.pattern, piece, "Isolated", false, parts, error)) {
                    return false;
                }
            } else {
                parts.push_back(piece);
            }
            for (const std::string& part : parts) {
                std::string mapped;
                // Two bytes per input byte are enough, as the highest symbol, 323, takes two bytes
                // in UTF-8.
                mapped.reserve(part.size() * 2);
                for (unsigned char b : part) {
                    mapped += bytes.byte_to_symbol[b];
                }
                next.push_back(std::move(mapped));
            }
        }
        current.swap(next);
    }
    out = std::move(current);
    return true;
}

namespace {

// Accepts exactly the six-character form with hex digits of either case: "<0x0A>" gives 0 * 16 +
// 10 = 10. Otherwise value is left untouched.
bool byte_token_value(const std::string& piece, unsigned char& value) {
    if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') {
        return false;
    }
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    const int hi = hex(piece[3]);
    const int lo = hex(piece[4]);
    if (hi < 0 || lo < 0) {
        return false;
    }
    value = static_cast<unsigned char>(hi * 16 + lo);
    return true;
}

}  // namespace

// Rewrites pieces after each completed step, so a failure leaves the output of the last step that
// succeeded. ByteLevel and Fuse reduce the list to a single piece, and steps after them see only
// that one.
bool apply_decoders(const std::vector<Step>& steps, const ByteTable& bytes, std::vector<std::string>& pieces,
                    std::string* error) {
    std::vector<std::string> next;
    for (const Step& step : steps) {
        next.clear();
        if (step.type == "Replace") {
            for (const std::string& piece : pieces) {
                std::string replaced;
                if (!replace_all(*step.pattern, piece, step.content, replaced, error, growth_limit(piece.size()))) {
                    return false;
                }
                next.push_back(std::move(replaced));
            }
        } else if (step.type == "ByteLevel") {
            std::string joined;
            for (const std::string& piece : pieces) {
                std::string converted;
                bool all_mapped = true;
                size_t pos = 0;
                while (pos < piece.size()) {
                    char32_t cp = 0;
                    if (!next_code_point(piece, pos, cp)) {
                        return report(error, "invalid UTF-8 input");
                    }
                    auto it = bytes.symbol_to_byte.find(cp);
                    if (it == bytes.symbol_to_byte.end()) {
                        // A piece with a symbol outside the table is kept as it stands, but the
                        // scan goes on so that the rest is still checked as UTF-8.
                        all_mapped = false;
                    } else if (all_mapped) {
                        converted += static_cast<char>(it->second);
                    }
                }
                joined += all_mapped ? converted : piece;
            }
            // Repair waits until all pieces are joined, because one character's bytes may be
            // spread over several tokens: the pieces "Ã" and "©" map to C3 and A9, which together
            // form "é".
            next.push_back(repair_utf8(joined, Repair::Lossy));
        } else if (step.type == "Fuse") {
            std::string joined;
            for (const std::string& piece : pieces) {
                joined += piece;
            }
            next.push_back(std::move(joined));
        } else if (step.type == "ByteFallback") {
            // Collects a run of neighbouring byte tokens and decodes it as a unit: "<0xC3>",
            // "<0xA9>", "a" becomes "é", "a". An ordinary piece ends the run.
            std::string pending;
            for (const std::string& piece : pieces) {
                unsigned char value = 0;
                if (byte_token_value(piece, value)) {
                    pending += static_cast<char>(value);
                    continue;
                }
                if (!pending.empty()) {
                    next.push_back(repair_utf8(pending, Repair::AllOrNothing));
                    pending.clear();
                }
                next.push_back(piece);
            }
            // A run at the end of the list has no following piece to flush it.
            if (!pending.empty()) {
                next.push_back(repair_utf8(pending, Repair::AllOrNothing));
            }
        } else {
            next = pieces;
        }
        pieces.swap(next);
    }
    return true;
}

// For the bytes E2 82 41, Lossy gives one U+FFFD and "A", while AllOrNothing gives three U+FFFD.
std::string repair_utf8(const std::string& bytes, Repair mode) {
    static const std::string kReplacement = "\xEF\xBF\xBD";
    size_t pos = 0;
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    while (pos < n) {
        // Decoding moves a copy, so after a failure pos still marks the start of the bad sequence.
        size_t next = pos;
        char32_t cp = 0;
        if (next_code_point(bytes, next, cp)) {
            out.append(bytes, pos, next - pos);
            pos = next;
            continue;
        }
        if (mode == Repair::AllOrNothing) {
            out.clear();
            for (size_t i = 0; i < n; ++i) {
                out += kReplacement;
            }
            return out;
        }
        // One U+FFFD per maximal ill-formed subpart.
        const unsigned char lead = s[pos];
        // The lead byte sets how many continuation bytes may follow and narrows the range of the
        // first. This shuts out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
        // (F4). For ED A0 80 the A0 exceeds 9F, so each of the three bytes gets its own U+FFFD.
        size_t expected = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            expected = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            expected = 2;
            if (lead == 0xE0) {
                lo = 0xA0;
            } else if (lead == 0xED) {
                hi = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            expected = 3;
            if (lead == 0xF0) {
                lo = 0x90;
            } else if (lead == 0xF4) {
                hi = 0x8F;
            }
        }
        // At least the lead byte is consumed, which guarantees progress; a byte that breaks the
        // sequence is left to be decoded afresh.
        size_t skip = 1;
        for (size_t k = 1; k <= expected && pos + k < n; ++k) {
            const unsigned char c = s[pos + k];
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            if (c < min || c > max) {
                break;
            }
            skip = k + 1;
        }
        out += kReplacement;
        pos += skip;
    }
    return out;
}

}  // namespace hf
