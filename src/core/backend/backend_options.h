// The option grammar of device placement: --backend, --params-backend and --split-mode (module
// assignments), and --flash-attn / --conv-direct (per-module on/off/auto). One grammar serves all
// five: comma-separated items, each a bare value for every module or "module=value", with many
// spellings of the module names. Parsers never throw and never log; they return false and write
// the reason into *error (when error is not null).
#pragma once

#include <string>

#include "core/backend/ggml_extend_backend.h"

// The module a key names after lower-casing and dropping '-' and '_' ("Text-Encoder" -> te); false
// for a key that is no alias.
bool tavrin_backend_module_from_key(const std::string& key, TavrinBackendModule* module);

// Parses an assignment text into *out (reset first). Values are stored as typed (trimmed) and
// judged by the consumer. Entries parsed before a failing item stay in *out.
bool tavrin_parse_backend_assignment(const std::string& text, TavrinBackendAssignment* out, std::string* error);

// Feature modes: "auto" everywhere unless the text says otherwise; later items win. *out is only
// replaced on success. Flash attention is configurable for diffusion, te, clip_vision, vae,
// controlnet and audio_encoder; direct convolution for diffusion, vae and controlnet.
bool tavrin_parse_flash_attention_assignment(const std::string& text, TavrinBackendAssignment* out, std::string* error);
bool tavrin_parse_conv_direct_assignment(const std::string& text, TavrinBackendAssignment* out, std::string* error);
