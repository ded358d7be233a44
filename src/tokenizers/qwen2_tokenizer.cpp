/*
 * Sets up byte-level BPE for Qwen2 and derives the vocabulary by counting: byte symbols first,
 * then one entry per merge line, then the special tokens. Ids are therefore positions, and the
 * order of these three groups and of the lists within them must not change. The constructors store
 * the special tokens before load_from_merges runs, because it reads them.
 */
#include "tokenizers/qwen2_tokenizer.h"

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/base/util.h"
#include "tokenizers/vocab_data.h"

namespace {

// Letters of either case stay together, English contractions split off, and each digit is a piece
// of its own.
constexpr const char* kQwen2Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

}  // namespace

// Order matters: a token's id is its position here plus the number of entries before the specials.
const std::vector<std::string>& Qwen2Tokenizer::default_special_tokens() {
    static const std::vector<std::string> tokens = {
        "<|endoftext|>",  "<|im_start|>",   "<|im_end|>",      "<|object_ref_start|>", "<|object_ref_end|>",
        "<|box_start|>",  "<|box_end|>",    "<|quad_start|>",  "<|quad_end|>",         "<|vision_start|>",
        "<|vision_end|>", "<|vision_pad|>", "<|image_pad|>",   "<|video_pad|>",        "<tool_call>",
        "</tool_call>",   "<|fim_prefix|>", "<|fim_middle|>",  "<|fim_suffix|>",       "<|fim_pad|>",
        "<|repo_name|>",  "<|file_sep|>",   "<tool_response>", "</tool_response>",     "<think>",
        "</think>",       "<|boi_token|>",  "<|bor_token|>",   "<|eor_token|>",        "<|bot_token|>",
        "<|tms_token|>"};
    return tokens;
}

const std::vector<std::string>& Qwen2Tokenizer::sensenova_special_tokens() {
    static const std::vector<std::string> tokens = [] {
        const auto& qwen = default_special_tokens();
        // The cut keeps the first 26 ids equal to Qwen2's; the three image tokens then follow as
        // 151669 to 151671 with the built-in ids.
        std::vector<std::string> out(qwen.begin(), qwen.begin() + 26);  // through "</think>"
        out.insert(out.end(), {"<IMG_CONTEXT>", "<img>", "</img>"});
        return out;
    }();
    return tokens;
}

Qwen2Tokenizer::Qwen2Tokenizer(const std::string& merges) : Qwen2Tokenizer(merges, default_special_tokens()) {}

Qwen2Tokenizer::Qwen2Tokenizer(const std::string& merges, const std::vector<std::string>& specials)
    : BPETokenizer(kQwen2Pattern) {
    unk_token = "<|endoftext|>";
    // This is the id of the first special token when there are 256 byte symbols and 151,387 merge
    // lines. Other merges lists shift the counted ids but not this constant.
    unk_id = 151643;
    eos_token = "<|endoftext|>";
    eos_id = 151643;
    pad_token = "<|endoftext|>";
    pad_id = 151643;
    special_tokens = specials;
    load_from_merges(merges.empty() ? load_qwen2_merges() : merges);
}

void Qwen2Tokenizer::load_from_merges(const std::string& merges) {
    fill_byte_maps();
    const std::vector<std::u32string> lines = split_utf32(merges, U'\n');
    LOG_DEBUG("merges size %zu", lines.size());
    vocab.clear();
    id_to_token.clear();
    vocab.reserve(256 + lines.size() + special_tokens.size());
    int32_t id = 0;
    for (const auto& [b, sym] : bytes_to_unicode()) {
        add_vocab(sym, id++);
    }
    for (const std::u32string& line : lines) {
        std::u32string merged = line;
        // The merge "h e" yields the token "he". A line without a blank is added unchanged and
        // still uses up an id.
        const size_t blank = merged.find(U' ');
        if (blank != std::u32string::npos) {
            merged.erase(blank, 1);
        }
        add_vocab(merged, id++);
    }
    for (const std::string& token : special_tokens) {
        add_vocab(tavrin::utf8_to_utf32(token), id++);
    }
    vocab_size = id;
    LOG_DEBUG("vocab size: %d", vocab_size);
    load_merges(lines, false);
}

SenseNovaU1Tokenizer::SenseNovaU1Tokenizer(const std::string& merges)
    : Qwen2Tokenizer(merges, sensenova_special_tokens()) {
    // Set after the base constructor, which would otherwise overwrite it; "<|im_end|>" is the
    // third special token, hence 151643 + 2.
    eos_token = "<|im_end|>";
    eos_id = 151645;
}
