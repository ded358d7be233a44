// The run-time LoRA adapter as the layers see it: a small interface that patches a parameter, or
// adds low-rank branches to a linear or convolution output, while a graph is built. The runner
// and every GGMLRunnerContext hold it through a shared pointer, null when no run-time LoRA is
// active; the implementation (a list of LoRA models applied in order) lives with the LoRA code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ggml_context;
struct ggml_tensor;
struct ggml_backend;

class WeightAdapter {
public:
    // What a layer computed, so the adapter can rebuild the base operation around the patched
    // weight. A linear layer fills op_type OP_LINEAR, its precision flag and effective scale, and
    // the convolution settings {1, 1, 0, 0, 1, 1, false, false, false, 1.0}; a 2-D convolution
    // fills OP_CONV2D, {false, 1.0} for the linear settings, and its own convolution settings.
    struct ForwardParams {
        enum class op_type_t : int32_t {
            OP_LINEAR = 0,
            OP_CONV2D = 1,
        };
        struct linear_params_t {
            bool force_prec_f32 = false;
            float scale = 1.0f;
        };
        // Stride, padding and dilation along width, then height.
        struct conv2d_params_t {
            int32_t s0 = 1;
            int32_t s1 = 1;
            int32_t p0 = 0;
            int32_t p1 = 0;
            int32_t d0 = 1;
            int32_t d1 = 1;
            bool direct = false;
            bool circular_x = false;
            bool circular_y = false;
            float scale = 1.0f;
        };

        op_type_t op_type = op_type_t::OP_LINEAR;
        linear_params_t linear_params;
        conv2d_params_t conv2d_params;
        // The graph runs on CPUs alone: products may use the program's own CPU product, as the
        // layer without an adapter does (GGMLRunnerContext::cpu_gemm).
        bool cpu_gemm = false;
    };

    virtual ~WeightAdapter() = default;

    // The tensor to use in place of the parameter `weight_name` (its full dotted name): the
    // weight plus every LoRA difference for that name, or the weight itself without any.
    virtual ggml_tensor* patch_weight(ggml_context* ctx, ggml_backend* backend, ggml_tensor* weight,
                                      const std::string& weight_name) = 0;

    // The base operation on the patched weight and bias (prefix + "weight", prefix + "bias")
    // plus each LoRA's low-rank branch.
    virtual ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend* backend, ggml_tensor* x, ggml_tensor* w,
                                           ggml_tensor* b, const std::string& prefix, ForwardParams params) = 0;

    // `out` plus, per LoRA, x times its weight difference and its low-rank branch (linear only),
    // for layers that computed the product themselves.
    virtual ggml_tensor* add_to_linear_output(ggml_context* ctx, ggml_backend* backend, ggml_tensor* x, ggml_tensor* w,
                                              ggml_tensor* out, const std::string& prefix, ForwardParams params) = 0;

    // Graph nodes the adapter may add to a graph; the runner adds it to every graph's size.
    virtual size_t extra_graph_size() = 0;
};
