/*
 * Sets up the shared byte-pair tokenizer for CLIP. The constructor fixes the token settings and
 * then loads the merges, from which load_from_merges() numbers the vocabulary by position before
 * it passes the same lines on as ranked rules. During encoding, normalize() runs on the whole text
 * ahead of the special-token split.
 */
#include "tokenizers/clip_tokenizer.h"

#include <stdexcept>

#include "core/base/log.h"
#include "core/base/util.h"
#include "tokenizers/unicode_text.h"
#include "tokenizers/vocab_data.h"

namespace {

// White space matches no branch and is dropped. Digits match singly, so "it's 42" gives "it",
// "'s", "4" and "2".
constexpr const char* kClipPattern = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|\p{L}+|\p{N}|[^\s\p{L}\p{N}]+)";
constexpr size_t kClipMergeLines = 48895;

}  // namespace

CLIPTokenizer::CLIPTokenizer(int pad, const std::string& merges) : BPETokenizer(kClipPattern) {
    unk_token = "<|endoftext|>";
    eos_token = "<|endoftext|>";
    pad_token = "<|endoftext|>";
    bos_token = "<|startoftext|>";
    unk_id = 49407;
    bos_id = 49406;
    eos_id = 49407;
    pad_id = pad;
    end_of_word_suffix = "</w>";
    add_bos = true;
    add_eos = true;
    normalize_first = true;
    pad_left = false;
    // Must follow the suffix assignment, because loading the merges copies it.
    load_from_merges(merges.empty() ? load_clip_merges() : merges);
    add_special_token("<|startoftext|>");
    add_special_token("<|endoftext|>");
}

void CLIPTokenizer::load_from_merges(const std::string& merges) {
    fill_byte_maps();
    const std::vector<std::u32string> lines = split_utf32(merges, U'\n');
    // The last line must end in a newline to be counted.
    if (lines.size() != kClipMergeLines) {
        throw std::runtime_error("CLIP merges must hold " + std::to_string(kClipMergeLines) + " lines, got " +
                                 std::to_string(lines.size()));
    }
    const std::vector<std::u32string> merge_lines(lines.begin() + 1, lines.end());

    vocab.clear();
    id_to_token.clear();
    vocab.reserve(49408);
    int32_t id = 0;
    const auto byte_symbols = bytes_to_unicode();
    for (const auto& [b, sym] : byte_symbols) {
        add_vocab(sym, id++);
    }
    const std::u32string suffix = U"</w>";
    for (const auto& [b, sym] : byte_symbols) {
        add_vocab(sym + suffix, id++);
    }
    for (const std::u32string& line : merge_lines) {
        std::u32string merged = line;
        const size_t blank = merged.find(U' ');
        if (blank != std::u32string::npos) {
            // The same cut as in load_merges(), so the merged text is found in the vocabulary.
            merged.erase(blank, 1);
        }
        add_vocab(merged, id++);
    }
    // 256 symbols, 256 with suffix and 48,894 merges take ids 0 to 49405, so these two get 49406
    // and 49407, as the constructor sets.
    add_vocab(U"<|startoftext|>", id++);
    add_vocab(U"<|endoftext|>", id++);
    vocab_size = id;
    LOG_DEBUG("vocab size: %d", vocab_size);
    load_merges(merge_lines, false);
}

// CLIP lower-cases its text as Unicode text (Python's str.lower in the original tokenizer, the
// Lowercase step of its tokenizer.json), after NFC and white-space clean-up.
std::string CLIPTokenizer::normalize(const std::string& text) const {
    std::string nfc;
    if (!unicode_nfc(text, nfc, nullptr)) {
        nfc = text;
    }
    return unicode_lowercase(tavrin::trim(collapse_unicode_spaces(nfc)));
}
