/*
 * Decides whether direct convolution should be used on a backend. A one-off graph of the direct
 * form is built first, and the answer is off if its context is missing or the backend does not
 * support it. Vulkan then goes to a timed comparison, where each case builds either form with the
 * same builder and filler; other backends are decided by their implicit-GEMM support without that
 * timing. Every path that has a backend logs its reason.
 */
#include "core/backend/probe/conv_direct.h"

#include <cmath>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/log.h"

namespace {

// Inputs [input, kernel]: size s, c channels, stride 1, padding 1, dilation 1.
void build_conv(BackendProbeGraph& g, bool conv3d, int s, int c, bool direct) {
    ggml_context* ctx = g.ctx.get();
    ggml_tensor* input = nullptr;
    ggml_tensor* kernel = nullptr;
    ggml_tensor* out = nullptr;
    if (!conv3d) {
        input = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s, s, c, 1);   // F32 [W, H, C, N]
        kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, c, c);  // F16 [KW, KH, IC, OC]
        out = direct ? ggml_conv_2d_direct(ctx, kernel, input, 1, 1, 1, 1, 1, 1)
                     : ggml_conv_2d(ctx, kernel, input, 1, 1, 1, 1, 1, 1);
    } else {
        // Halving width and height while adding a depth of 4 keeps the element count of the 2-D
        // case: for s = 32, 16 * 16 * 4 = 1024 = 32 * 32 per channel.
        input = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s / 2, s / 2, 4, c);        // F32 [W, H, D, C]
        kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 3, (int64_t)c * c);  // F16 [KW, KH, KD, IC * OC]
        out = direct ? ggml_conv_3d_direct(ctx, kernel, input, 1, 1, 1, 1, 1, 1, 1, 1, 1, c, 1, c)
                     : ggml_conv_3d(ctx, kernel, input, c, 1, 1, 1, 1, 1, 1, 1, 1, 1);
    }
    ggml_set_name(out, direct ? "probe_conv_direct" : "probe_conv_im2col");
    // fill_conv_inputs relies on this order: it reads the channel count from the first tensor, and
    // the number sequence runs on from it into the second.
    g.inputs = {input, kernel};
    g.output = out;
}

// The shared sequence (state 42, continued across tensors) rounded to F16; the kernel is scaled
// by 1 / sqrt(fan-in) so outputs stay near unit size.
bool fill_conv_inputs(BackendProbeGraph& g, bool conv3d) {
    if (g.inputs.size() != 2 || g.inputs[0] == nullptr || g.inputs[1] == nullptr) {
        return true;
    }
    const int64_t c = conv3d ? g.inputs[0]->ne[3] : g.inputs[0]->ne[2];
    const double k = conv3d ? 27.0 : 9.0;
    uint32_t state = 42;
    for (ggml_tensor* t : g.inputs) {
        // The fan-in is channels times kernel points: for 64 channels in 2-D, 64 * 9 = 576, so the
        // weights are scaled by 1 / 24.
        const float scale = t->type == GGML_TYPE_F16 ? static_cast<float>(1.0 / std::sqrt(c * k)) : 1.0f;
        const int64_t n = ggml_nelements(t);
        std::vector<ggml_fp16_t> half(static_cast<size_t>(n));
        for (ggml_fp16_t& h : half) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly; dividing by 2^24 and subtracting 0.5 gives
            // values in [-0.5, 0.5).
            const float v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
            h = ggml_fp32_to_fp16(v * scale);
        }
        if (t->type == GGML_TYPE_F16) {
            ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
        } else {
            // The input is widened from its half values, so it holds only numbers that F16 can
            // represent.
            std::vector<float> wide(static_cast<size_t>(n));
            ggml_fp16_to_fp32_row(half.data(), wide.data(), n);
            ggml_backend_tensor_set(t, wide.data(), 0, ggml_nbytes(t));
        }
    }
    return true;
}

BackendProbeCase conv_case(bool conv3d, int s, int c) {
    BackendProbeCase pc;
    // Captured by value, because the closures are called after conv_case has returned.
    pc.build = [conv3d, s, c](BackendProbeGraph& g, bool candidate) { build_conv(g, conv3d, s, c, candidate); };
    pc.init_inputs = [conv3d](BackendProbeGraph& g) { return fill_conv_inputs(g, conv3d); };
    return pc;
}

}  // namespace

std::vector<BackendProbeCase> conv_direct_probe_cases(bool conv3d) {
    return {conv_case(conv3d, 32, 64), conv_case(conv3d, 16, 128)};
}

bool tavrin_probe_conv_direct(ggml_backend_t backend, bool conv3d) {
    if (backend == nullptr) {
        return false;
    }
    const int d = conv3d ? 3 : 2;
    const char* name = ggml_backend_name(backend);
    BackendProbeOptions options;
    BackendProbeGraph g(backend, options.graph_size);
    if (g.ctx == nullptr) {
        LOG_INFO("conv%dd direct auto: %s -> off (probe graph unavailable)", d, name);
        return false;
    }
    // Same shape as the first timed case; this graph only answers whether the form is supported,
    // so its inputs are not filled here.
    build_conv(g, conv3d, 32, 64, true);
    if (!g.supported()) {
        LOG_INFO("conv%dd direct auto: %s -> off (unsupported probe graph)", d, name);
        return false;
    }
    if (backend_name_contains(backend, "Vulkan")) {
        const BackendProbeResult r = tavrin_run_backend_probe(backend, 0, conv_direct_probe_cases(conv3d), options);
        if (!r.ok) {
            LOG_WARN("conv%dd direct auto: %s -> off (%s)", d, name, r.error.c_str());
            return false;
        }
        LOG_INFO("conv%dd direct auto: %s -> %s (probe: im2col %.3f ms, direct %.3f ms)", d, name,
                 r.use_variant ? "on" : "off", r.baseline_ms, r.variant_ms);
        return r.use_variant;
    }
    if (tavrin_backend_supports_conv_implicit_gemm(backend, conv3d)) {
        LOG_INFO("conv%dd direct auto: %s -> on (implicit GEMM)", d, name);
        return true;
    }
    LOG_INFO("conv%dd direct auto: %s -> off (no implicit GEMM path)", d, name);
    return false;
}
