#include "extensions/generation_extension.h"

// Anchors the interface's virtual table in one object file.
GenerationExtension::~GenerationExtension() = default;
