// The generation parameters embedded in every result: an A1111-style "parameters" text (prompt,
// negative prompt, a line of "Label: value" items) closed by a JSON document tagged
// "tavrin.image.params/v1".
#pragma once

#include <cstdint>
#include <string>

#include "common/context_params.h"
#include "common/generation_params.h"
#include "common/mode.h"

// Compact JSON with sorted keys. Texts that are not valid UTF-8 (a default prompt from the
// command line, a file name) have their bad bytes replaced by U+FFFD.
std::string build_tavrin_image_metadata_json(const TavrinContextParams& ctx, const TavrinGenerationParams& gen,
                                             int64_t seed, TavrinMode mode);
// The whole text, valid UTF-8.
std::string build_parameters_text(const TavrinContextParams& ctx, const TavrinGenerationParams& gen, int64_t seed,
                                  TavrinMode mode);
// The text with every byte sequence that is not well-formed UTF-8 replaced by U+FFFD.
std::string sanitize_utf8(const std::string& text);
