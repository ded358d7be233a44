// Whether direct convolution (ggml_conv_2d_direct / ggml_conv_3d_direct) beats the im2col form on
// a backend.
#pragma once

#include <vector>

#include "core/backend/probe/backend_probe.h"

// The decision for a backend (conv3d: the 3-D convolution), logged with its reason as
// "conv2d direct auto: <backend> -> on|off (<reason>)". Vulkan devices are timed; other backends
// use direct convolution only where they have an implicit-GEMM path.
bool tavrin_probe_conv_direct(ggml_backend_t backend, bool conv3d);

// The timed workloads: size 32 with 64 channels and size 16 with 128 channels; baseline im2col,
// candidate direct, inputs from the convolution filler.
std::vector<BackendProbeCase> conv_direct_probe_cases(bool conv3d);
