// The CLIP tokenizer: byte-level BPE over the 49,408-token CLIP vocabulary, which is derived from the
// merges list alone; words end in "</w>", text is normalised (NFC, white-space runs to one blank,
// trimmed, lower-cased) before the special-token split.
#pragma once

#include <string>

#include "tokenizers/bpe_tokenizer.h"

class CLIPTokenizer : public BPETokenizer {
public:
    // An empty merges text means the built-in one. The text must hold exactly 48,895 lines (the
    // header and 48,894 merges); anything else throws std::runtime_error.
    CLIPTokenizer(int pad_id, const std::string& merges = "");

    void load_from_merges(const std::string& merges);
    std::string normalize(const std::string& text) const override;
};
