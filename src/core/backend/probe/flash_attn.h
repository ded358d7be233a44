// Whether flash attention beats the plain matrix-product attention on a backend.
#pragma once

#include <vector>

#include "core/backend/probe/backend_probe.h"

// The decision for a backend, logged as "flash attention auto: <backend> -> on|off (<reason>)".
// The CPU always uses it once its graph is supported; other backends are timed.
bool tavrin_probe_flash_attention(ggml_backend_t backend, int n_threads);

// The timed workloads: head width 64 with 512 tokens and 128 with 1024 tokens, 4 heads, batch 1;
// baseline plain attention, candidate flash attention.
std::vector<BackendProbeCase> flash_attention_probe_cases();
