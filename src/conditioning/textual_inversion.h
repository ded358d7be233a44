// Textual-inversion embedding files: the learned token rows a prompt word stands for, read for one
// or two CLIP text models (SDXL's pair). Tensor names play no part: each tensor of the file whose
// width equals a text model's hidden size becomes that model's rows (a later one replaces an
// earlier one). The rows come back in the type of the model's token table.
//
// A file is untrusted: its size, tensor count, ranks and row counts are checked on the index
// before anything sized by the file is allocated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

// The token table of one text model: its weight type and width.
struct EmbeddingTableInfo {
    ggml_type type = GGML_TYPE_F32;
    int64_t hidden = 0;
};

struct EmbeddingRows {
    std::vector<uint8_t> data;  // rows * ggml_row_size(type, hidden) bytes
    int64_t rows = 0;
};

// Limits of an embedding file.
inline constexpr uint64_t kEmbeddingFileMaxBytes = 100ull << 20;
inline constexpr size_t kEmbeddingFileMaxTensors = 64;
inline constexpr int64_t kEmbeddingMaxRows = 1024;

// Reads the rows of `name`'s file for `first` and, when `second` is given, for it too. False, after
// an error line beginning "embedding '<name>' failed", when the file cannot be read or breaks a
// limit; false after the warning "embedding '<name>' has no usable tensor" when no tensor fits.
bool read_embedding_file(const std::string& name, const std::string& path, const EmbeddingTableInfo& first,
                         const EmbeddingTableInfo* second, EmbeddingRows& rows_first, EmbeddingRows& rows_second);
