// Every graph operation of the kernels writes its parameters into the node's op_params next to
// ggml's custom-op record: none of them may overwrite that record. Each node (and, for the Winograd
// convolution, each of its three nodes) must still read back the task count ggml was given and no
// userdata where the operation passes none, through the mirror the kernels use.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ggml-cpp.h"
#include "ggml-tavrin-cpu-attention.h"
#include "ggml-tavrin-cpu-audio.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-elementwise.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-cpu-norm.h"

namespace {

// One operation, or a chain of them, to build and inspect. The label is more than a message: the
// test looks for the prefix "Winograd" in it to decide on the count of three nodes, so renaming
// that case would drop the check without a failure.
struct NodeCase {
    std::string what;
    bool has_userdata;  // the operation passes its parameters in the userdata pointer
    // Builds the case and returns its last node; the test reaches earlier nodes through the
    // sources. Being a function, it can run later, in a context made for that case alone.
    std::function<ggml_tensor*(ggml_context*)> make;
};

// Unnamed trailing axes have size 1. In the test's context the tensor gets a shape but no data,
// which is enough because nothing is computed.
ggml_tensor* f32(ggml_context* ctx, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
    return ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d);
}

TEST(CpuNodeRecord, ParametersLeaveGgmlsRecordIntact) {
    const std::vector<NodeCase> cases = {
        {"linear", false,
         [](ggml_context* c) { return ggml_tavrin_cpu_linear(c, f32(c, 64, 8), f32(c, 64, 32), f32(c, 32)); }},
        {"linear + residual", false,
         [](ggml_context* c) {
             ggml_tensor* y = ggml_tavrin_cpu_linear(c, f32(c, 64, 8), f32(c, 64, 32), nullptr);
             // The product of [64, 8] with 32 rows of weights is [32, 8], the shape the residual
             // must have.
             return ggml_tavrin_cpu_add_residual(c, y, f32(c, 32, 8));
         }},
        {"direct conv, scale, residual, leaky", false,
         [](ggml_context* c) {
             ggml_tensor* y =
                 ggml_tavrin_cpu_conv_2d(c, f32(c, 9, 9, 4), f32(c, 3, 3, 4, 8), f32(c, 8), 2, 2, 1, 1, 1, 1);
             // The residual has the convolution's output shape: (9 + 2 * 1 - 3) / 2 + 1 = 5 on
             // each side, with the 8 channels of the kernel.
             y = ggml_tavrin_cpu_conv_scale_add(c, y, 0.5f, f32(c, 5, 5, 8));
             return ggml_tavrin_cpu_conv_leaky_relu(c, y, 0.2f);
         }},
        {"Winograd conv + leaky", false,
         [](ggml_context* c) {
             // The count check below expects this shape and stride to take the Winograd route. It
             // also expects the activation to add no node of its own, as the total stays at three.
             ggml_tensor* y =
                 ggml_tavrin_cpu_conv_2d(c, f32(c, 64, 64, 16), f32(c, 3, 3, 16, 16), nullptr, 1, 1, 1, 1, 1, 1);
             return ggml_tavrin_cpu_conv_leaky_relu(c, y, 0.2f);
         }},
        {"upsampling conv", false,
         [](ggml_context* c) {
             return ggml_tavrin_cpu_upsample_conv_2d(c, f32(c, 8, 8, 4), f32(c, 3, 3, 4, 4), nullptr, 1, 1);
         }},
        {"depthwise conv", false,
         [](ggml_context* c) {
             return ggml_tavrin_cpu_depthwise_conv_2d(c, f32(c, 9, 9, 4), f32(c, 3, 3, 1, 4), f32(c, 4), 2, 1, 1, 2, 1,
                                                      2);
         }},
        {"group norm", false,
         [](ggml_context* c) {
             return ggml_tavrin_cpu_group_norm(c, f32(c, 4, 4, 8), f32(c, 8), f32(c, 8), 4, 1e-5f, true, false);
         }},
        {"pooled group norm", false,
         [](ggml_context* c) {
             return ggml_tavrin_cpu_group_norm_pooled(c, f32(c, 4, 4, 8, 3), f32(c, 8), f32(c, 8), 4, 1e-5f, true,
                                                      false);
         }},
        {"layer norm", true,
         [](ggml_context* c) { return ggml_tavrin_cpu_layer_norm(c, f32(c, 16, 3), f32(c, 16), f32(c, 16), 1e-5f); }},
        {"channel norm", false,
         [](ggml_context* c) { return ggml_tavrin_cpu_channel_norm(c, f32(c, 4, 4, 8), f32(c, 8), f32(c, 8), 1e-6f); }},
        {"channel RMS norm + SiLU", false,
         [](ggml_context* c) { return ggml_tavrin_cpu_channel_rms_norm(c, f32(c, 4, 4, 8), f32(c, 8), 1e-6f, true); }},
        {"attention", true,
         [](ggml_context* c) {
             return ggml_tavrin_cpu_attention(c, f32(c, 8, 5, 2), f32(c, 8, 7, 2), f32(c, 8, 7, 2), nullptr, 0.5f);
         }},
        {"GEGLU", false, [](ggml_context* c) { return ggml_tavrin_cpu_geglu(c, f32(c, 16, 3)); }},
        {"transpose", false, [](ggml_context* c) { return ggml_tavrin_cpu_transpose(c, f32(c, 16, 3)); }},
        {"Mish", false, [](ggml_context* c) { return ggml_tavrin_cpu_mish(c, f32(c, 4, 4, 8), nullptr, nullptr); }},
        {"concat", false,
         [](ggml_context* c) { return ggml_tavrin_cpu_concat(c, f32(c, 4, 4, 2), f32(c, 4, 4, 3), 2); }},
        {"snake", false,
         [](ggml_context* c) { return ggml_tavrin_cpu_snake(c, f32(c, 16, 3, 2), f32(c, 3), f32(c, 3), 1e-9f, true); }},
        {"alias-free snake", false,
         [](ggml_context* c) {
             return ggml_tavrin_cpu_antialias_snake(c, f32(c, 16, 3), f32(c, 12, 1, 1), f32(c, 12, 1, 1), f32(c, 3),
                                                    f32(c, 3), 1e-9f);
         }},
        {"col2im", false,
         [](ggml_context* c) { return ggml_tavrin_cpu_col2im_1d(c, f32(c, 18, 4), f32(c, 2), 2, 9, 5, 2); }},
    };
    for (const NodeCase& nc : cases) {
        SCOPED_TRACE(nc.what);
        // The last field is ggml's no_alloc: the pool holds only tensor headers, room for 64
        // including the operands. A longer chain would need a larger pool.
        ggml_init_params params = {ggml_tensor_overhead() * 64, nullptr, true};
        ggml_context_ptr ctx(ggml_init(params));
        ggml_tensor* node = nc.make(ctx.get());
        ASSERT_NE(node, nullptr);
        int custom = 0;
        // The node and every custom node it was made from (the Winograd convolution's three).
        std::vector<ggml_tensor*> todo = {node};
        // Walks back from the result through the sources. It keeps no list of visited nodes, so a
        // custom node reached along two paths would count twice.
        while (!todo.empty()) {
            ggml_tensor* t = todo.back();
            todo.pop_back();
            // Operands made by f32 end here. The walk also stops at any other ggml operation, so a
            // custom node behind one would go unchecked.
            if (t->op != GGML_OP_CUSTOM) {
                continue;
            }
            ++custom;
            tavrin_custom_op_record r;
            // The record sits at the very start of op_params, so an operation's own parameters
            // have to begin after its last byte.
            std::memcpy(&r, t->op_params, sizeof(r));
            EXPECT_NE(r.fun, nullptr);
            EXPECT_EQ(r.fun, tavrin_custom_op_fun(t));
            // The expected count is the constant for as many tasks as there are threads. A
            // parameter written too early would most likely change this field, the function or the
            // userdata.
            EXPECT_EQ(r.n_tasks, GGML_N_TASKS_MAX);
            if (!nc.has_userdata) {
                // Cases that do pass userdata skip only this line; their function and task count
                // are still checked.
                EXPECT_EQ(r.userdata, nullptr);
            }
            for (ggml_tensor* s : t->src) {
                if (s != nullptr) {
                    todo.push_back(s);
                }
            }
        }
        // Without this a builder that returned some other kind of node would pass, since the loop
        // would have checked nothing.
        EXPECT_GE(custom, 1);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (nc.what.rfind("Winograd", 0) == 0) {
            EXPECT_EQ(custom, 3);
        }
    }
}

}  // namespace
