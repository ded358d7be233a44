/*
 * Maps tokenizer files to named slots and loads a slot's file when a text encoder asks for it. The
 * constructor parses the specification into one path per slot, and the create methods turn a path
 * into a tokenizer, or return null when the slot is empty. Each successful load marks its slot as
 * used. validate_usage reads those marks, so it belongs after all the encoders have been created.
 */
#include "tokenizers/tokenizer_config.h"

#include <filesystem>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/util.h"
#include "tokenizers/unigram_files.h"

TokenizerConfig::TokenizerConfig(const char* spec) {
    if (spec == nullptr || spec[0] == '\0') {
        return;
    }
    const std::string text(spec);
    // Text without "=" is taken whole as the main path, so such a path may contain commas. Once an
    // "=" appears anywhere, the text is read as a comma-separated list of entries.
    if (text.find('=') == std::string::npos) {
        paths_[index(Slot::main)] = text;
        return;
    }
    for (const std::string& entry : tavrin::split_string(text, ',')) {
        // The first "=" ends the name, so a path may itself contain "=", but not a comma.
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            throw std::runtime_error("invalid tokenizer entry '" + entry +
                                     "'; expected main=FILE,clip-l=FILE,clip-g=FILE,t5=FILE");
        }
        const std::string name = entry.substr(0, eq);
        const std::string path = entry.substr(eq + 1);
        Slot slot;
        if (name == "main") {
            slot = Slot::main;
        } else if (name == "clip-l") {
            slot = Slot::clip_l;
        } else if (name == "clip-g") {
            slot = Slot::clip_g;
        } else if (name == "t5") {
            slot = Slot::t5;
        } else {
            throw std::runtime_error("unknown tokenizer slot '" + name + "'; expected main, clip-l, clip-g or t5");
        }
        if (path.empty()) {
            throw std::runtime_error("tokenizer slot '" + name + "' requires a nonempty path");
        }
        // An empty path doubles as the mark of an unset slot, which is why empty paths are refused
        // above and a filled one means a duplicate.
        if (!paths_[index(slot)].empty()) {
            throw std::runtime_error("tokenizer slot '" + name + "' is specified more than once");
        }
        paths_[index(slot)] = path;
    }
}

const char* TokenizerConfig::slot_name(Slot slot) {
    switch (slot) {
        case Slot::clip_l:
            return "clip-l";
        case Slot::clip_g:
            return "clip-g";
        case Slot::t5:
            return "t5";
        default:
            return "main";
    }
}

// Gives null when the slot has no file, so the caller can tell that from a failure, which always
// throws. Errors derived from std::exception are rethrown as std::runtime_error with the path in
// front.
std::shared_ptr<HFTokenizer> TokenizerConfig::create(Slot slot, int64_t vocab_rows, int pad_id, bool pad_left,
                                                     bool require_bos_eos, bool load_config,
                                                     const std::string& pad_token) const {
    const std::string& path = paths_[index(slot)];
    if (path.empty()) {
        return nullptr;
    }
    try {
        auto tokenizer = std::make_shared<HFTokenizer>(path);
        if (load_config) {
            // The configuration is looked up in the directory of the tokenizer file itself.
            const std::filesystem::path config = std::filesystem::path(path).parent_path() / "tokenizer_config.json";
            tokenizer->add_configured_special_tokens(config.string());
        }
        // A padding token found by name takes precedence; `pad_id` serves when no name is given or
        // the lookup yields a negative id.
        const int named_pad = pad_token.empty() ? -1 : tokenizer->token_to_id(pad_token);
        tokenizer->set_padding(named_pad >= 0 ? named_pad : pad_id, pad_left);
        tokenizer->validate_vocab_size(vocab_rows);
        if (require_bos_eos && (tokenizer->bos_id < 0 || tokenizer->eos_id < 0)) {
            throw std::runtime_error("CLIP requires a single BOS + A + EOS template");
        }
        // Marked only once every check has passed, so a file that was refused does not count as
        // used.
        used_[index(slot)] = true;
        LOG_INFO("using external tokenizer (%s): %s", slot_name(slot), path.c_str());
        return tokenizer;
    } catch (const std::exception& e) {
        throw std::runtime_error("failed to load tokenizer '" + path + "': " + e.what());
    }
}

// Follows the same contract as create: null for an empty slot, an exception naming the path on
// failure, and the used mark only after loading.
std::shared_ptr<T5UniGramTokenizer> TokenizerConfig::create_unigram(Slot slot, bool umt5, int64_t vocab_rows) const {
    const std::string& path = paths_[index(slot)];
    if (path.empty()) {
        return nullptr;
    }
    try {
        auto tokenizer = load_unigram_tokenizer(path, umt5, vocab_rows);
        used_[index(slot)] = true;
        LOG_INFO("using external tokenizer (%s): %s", slot_name(slot), path.c_str());
        return tokenizer;
    } catch (const std::exception& e) {
        throw std::runtime_error("failed to load tokenizer '" + path + "': " + e.what());
    }
}

std::shared_ptr<T5UniGramTokenizer> TokenizerConfig::create_t5(bool main_too, bool umt5, int64_t vocab_rows) const {
    // The t5 slot wins over main. With "main=a,t5=b" only b is loaded here, and main stays unused
    // unless another encoder takes it, in which case validate_usage accepts it.
    if (has(Slot::t5)) {
        return create_unigram(Slot::t5, umt5, vocab_rows);
    }
    return main_too ? create_unigram(Slot::main, umt5, vocab_rows) : nullptr;
}

void TokenizerConfig::validate_usage() const {
    for (Slot slot : {Slot::main, Slot::clip_l, Slot::clip_g, Slot::t5}) {
        // A file that was given but never loaded is an error, so a misdirected slot does not go
        // unnoticed. The first such slot in the listed order is reported.
        if (has(slot) && !used_[index(slot)]) {
            throw std::runtime_error(std::string("tokenizer slot '") + slot_name(slot) +
                                     "' does not target an active, supported text encoder; SD3 uses the clip-l and "
                                     "clip-g slots, the T5 encoder of Flux and SD3 the t5 slot");
        }
    }
}
