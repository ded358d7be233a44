// Guards applied to untrusted JSON text before it is parsed.
#pragma once

#include <cstddef>

// True when no array or object in the text nests deeper than max_depth (strings are skipped, so
// brackets inside them do not count). Model-file headers are shallow; deep nesting only serves to
// blow up the parser's memory.
bool json_nesting_within(const char* text, size_t size, int max_depth);
