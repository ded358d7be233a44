// The files of a family drawn through its product row by image_row_pipeline_test.cpp, for the
// families whose files are written by their own test file.
#pragma once

#include <filesystem>
#include <string>

namespace image_row_pipeline {

struct RowFiles {
    std::string transformer;
    std::string llm;
    std::string vae;
    std::string tokenizer;  // empty: none given
};

// Lens: the tiny transformer in F16, the tiny GPT-OSS, its byte-level tokenizer.json and the tiny
// FLUX.2 autoencoder, written into `dir` (lens_pipeline_test.cpp).
RowFiles write_lens_files(const std::filesystem::path& dir);

}  // namespace image_row_pipeline
