/*
 * Configures the BPE base class for the Gemma vocabulary: fixed special tokens and IDs, byte
 * fallback instead of byte mapping, and a visible mark in place of blanks. The constructor fills
 * the inherited token fields first, builds the special-token list from them, and then loads the
 * vocabulary and the merges. The same U+2581 mark links the list and normalize(), since listed
 * runs of blanks are spelled in the form that normalize() produces.
 */
#include "tokenizers/gemma_tokenizer.h"

#include <cstdio>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/util.h"
#include "tokenizers/vocab_data.h"

namespace {

// Reads the four named tokens from `t`, so they must be set before the call. The result holds 6671
// entries, built group by group.
std::vector<std::string> gemma_special_tokens(const Tokenizer& t) {
    std::vector<std::string> out = {t.pad_token, t.eos_token, t.bos_token, t.unk_token, "<mask>", "[multimodal]"};
    for (int i = 0; i <= 98; ++i) {
        out.push_back("<unused" + std::to_string(i) + ">");
    }
    out.push_back("<start_of_turn>");
    out.push_back("<end_of_turn>");
    for (int n = 1; n <= 31; ++n) {
        out.push_back(std::string(n, '\n'));
    }
    std::string metaspaces;
    for (int n = 1; n <= 31; ++n) {
        metaspaces += "\xE2\x96\x81";
        // A single mark is left out, so one blank stays part of the ordinary text; runs of 2 to 31
        // marks are listed.
        if (n >= 2) {
            out.push_back(metaspaces);
        }
    }
    const std::vector<std::vector<std::string>> blocks = {
        {"table", "caption", "thead", "tbody", "tfoot", "tr", "th", "td"},
        {"h1", "h2", "h3", "h4", "h5", "h6", "blockquote"},
        {"strong", "em", "b", "i", "u", "s", "sub", "sup", "code"},
        {"a", "html", "body", "img", "span", "bbox", "ul", "li", "div", "iframe", "footer"},
    };
    for (const auto& block : blocks) {
        for (const auto& tag : block) {
            out.push_back("<" + tag + ">");
        }
        for (const auto& tag : block) {
            out.push_back("</" + tag + ">");
        }
    }
    for (int b = 0; b < 256; ++b) {
        // "<0x0A>" takes six characters and a terminator, so eight bytes are enough for every
        // value up to 255.
        char name[8];
        snprintf(name, sizeof(name), "<0x%02X>", b);
        out.push_back(name);
    }
    for (int n = 1; n <= 31; ++n) {
        out.push_back(std::string(n, '\t'));
    }
    out.push_back("<start_of_image>");
    out.push_back("<end_of_image>");
    for (int i = 99; i <= 6241; ++i) {
        out.push_back("<unused" + std::to_string(i) + ">");
    }
    out.push_back("<image_soft_token>");
    return out;
}

}  // namespace

GemmaTokenizer::GemmaTokenizer(const std::string& merges, const std::string& vocab_json) : BPETokenizer("") {
    pad_token = "<pad>";
    pad_id = 0;
    eos_token = "<eos>";
    eos_id = 1;
    bos_token = "<bos>";
    bos_id = 2;
    unk_token = "<unk>";
    unk_id = 3;
    add_bos = true;
    add_eos = false;
    pad_left = true;
    normalize_first = false;
    byte_level = false;
    byte_fallback = true;
    // Must follow the token assignments above, because the list copies their current texts.
    special_tokens = gemma_special_tokens(*this);
    if (!merges.empty() && !vocab_json.empty()) {
        load_from_merges(merges, vocab_json);
    } else {
        load_from_merges(load_gemma_merges(), load_gemma_vocab_json());
    }
}

void GemmaTokenizer::load_from_merges(const std::string& merges, const std::string& vocab_json) {
    load_vocab_json(vocab_json);

    // The stored text has no newline after its last line; that line is a merge too.
    std::vector<std::u32string> lines =
        split_utf32(merges.empty() || merges.back() == '\n' ? merges : merges + "\n", U'\n');
    LOG_DEBUG("merges size %zu", lines.size());
    load_merges(lines, true);
}

std::string GemmaTokenizer::normalize(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Going byte by byte is sound in UTF-8, where 0x20 never occurs inside a multi-byte
        // character. "a b" grows from 3 to 5 bytes, so the reserved size is just a starting point.
        if (c == ' ') {
            out += "\xE2\x96\x81";
        } else {
            out += c;
        }
    }
    return out;
}
