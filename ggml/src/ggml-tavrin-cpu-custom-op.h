// The node record of the CPU kernels' graph operations. ggml keeps a custom operation's function,
// task count and userdata at the start of the node's op_params (its private ggml_custom_op_params);
// the kernels mirror that record here to find their own function in a node, and keep their
// parameters and task counters in the int32 slots after it. The slot map of every node made by
// this library is below, checked at compile time against the record and the size of op_params;
// ggml-tavrin-cpu-custom-op.cpp checks the mirror member by member against ggml's declaration.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <initializer_list>

#include "ggml.h"

// ggml's custom-op record, member for member.
struct tavrin_custom_op_record {
    ggml_custom_op_t fun;
    int n_tasks;
    void* userdata;
};

// The function of a GGML_OP_CUSTOM node (null for any other node).
inline ggml_custom_op_t tavrin_custom_op_fun(const ggml_tensor* node) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM) {
        return nullptr;
    }
    tavrin_custom_op_record r;
    std::memcpy(&r, node->op_params, sizeof(r));
    return r.fun;
}

// The userdata of a GGML_OP_CUSTOM node.
inline void* tavrin_custom_op_userdata(const ggml_tensor* node) {
    tavrin_custom_op_record r;
    std::memcpy(&r, node->op_params, sizeof(r));
    return r.userdata;
}

namespace tavrin_slots {

// A run of int32 slots in op_params.
struct Range {
    int first, count;
    constexpr int end() const { return first + count; }
};

constexpr int kSlots = GGML_MAX_OP_PARAMS / (int)sizeof(int32_t);
// The first slot past ggml's record.
constexpr int kFree = (int)((sizeof(tavrin_custom_op_record) + sizeof(int32_t) - 1) / sizeof(int32_t));

// Whether the ranges of one node lie past ggml's record, inside op_params and apart.
constexpr bool node_fits(std::initializer_list<Range> ranges) {
    for (const Range* a = ranges.begin(); a != ranges.end(); ++a) {
        if (a->count <= 0 || a->first < kFree || a->end() > kSlots) {
            return false;
        }
        for (const Range* b = a + 1; b != ranges.end(); ++b) {
            if (a->first < b->end() && b->first < a->end()) {
                return false;
            }
        }
    }
    return true;
}

// Task counters (ggml-tavrin-cpu-tasks.h) take two slots each.

// Linear layer: the weight type when the weight tensor cannot say it (one-byte floats held as I8;
// 0 means the tensor's own type), the product's precision (enum tavrin_cpu_product).
namespace linear {
constexpr Range tasks{8, 2}, wtype{10, 1}, product{11, 1};
}
static_assert(node_fits({linear::tasks, linear::wtype, linear::product}), "linear node slots");

// Direct convolution, and the output node of a Winograd convolution, which keeps the same record:
// the store's scale and slope as float bits, the geometry (strides and dilations two to a slot, 16
// bits each, the paddings, the upsampling shift), the task counters, the store's flags and, with
// them, the direct product's precision (kProductBf16: the BF16 product). A direct convolution's
// gain (kPostGain) is its source 4, its input scale (kInScale) its source 5.
namespace conv {
constexpr Range scale{6, 1}, slope{7, 1}, geometry{8, 5}, tasks{13, 2}, post{15, 1};
constexpr int32_t kPostScaled = 1, kPostLeaky = 2, kProductBf16 = 4, kPostGain = 8, kPostGelu = 16, kInScale = 32;
constexpr int kGainSrc = 4, kInScaleSrc = 5;
}  // namespace conv
static_assert(node_fits({conv::scale, conv::slope, conv::geometry, conv::tasks, conv::post}), "conv node slots");

// Winograd input transform: the paddings, the upsampling shift and the band (first tile row and
// rows, 0 rows for every tile; with kItemBand the first tile row and rows of every item), then the
// task counters; the mode (kReflect: padding by reflection; kItemBand).
namespace winograd_input {
constexpr Range mode{6, 1}, geometry{8, 5}, tasks{13, 2};
constexpr int32_t kReflect = 1, kItemBand = 2;
}  // namespace winograd_input
static_assert(node_fits({winograd_input::mode, winograd_input::geometry, winograd_input::tasks}),
              "Winograd input node slots");

// Winograd 3-D products: temporal taps, frames of padding in front, input and output frames, tiles
// per frame (of the band), whether the padding repeats the edge frames; the task counters.
namespace winograd_products3d {
constexpr Range params{6, 6}, tasks{12, 2};
}
static_assert(node_fits({winograd_products3d::params, winograd_products3d::tasks}), "Winograd 3-D products slots");

// Winograd products: no parameters.
namespace winograd_products {
constexpr Range tasks{8, 2};
}
static_assert(node_fits({winograd_products::tasks}), "Winograd products node slots");

// Stored Winograd kernel transform (a convolution in bands): no parameters.
namespace winograd_kernel {
constexpr Range tasks{8, 2};
}
static_assert(node_fits({winograd_kernel::tasks}), "Winograd kernel node slots");

// Attention: its scale and instruction family travel in the userdata pointer itself.
namespace attention {
constexpr Range tasks{6, 2};
}
static_assert(node_fits({attention::tasks}), "attention node slots");

// Depthwise convolution: strides, paddings and dilations; then the activation after the sum (1:
// GELU).
namespace depthwise {
constexpr Range geometry{8, 6}, post{14, 1};
constexpr int32_t kPostGelu = 1;
}  // namespace depthwise
static_assert(node_fits({depthwise::geometry, depthwise::post}), "depthwise node slots");

// Group norm: the group count, eps as float bits, SiLU; then the task counters.
namespace group_norm {
constexpr Range params{8, 3}, tasks{11, 2};
}
static_assert(node_fits({group_norm::params, group_norm::tasks}), "group norm node slots");

// Row layer norm (eps in its userdata), GEGLU and the transposing copy: the task counters.
namespace layer_norm {
constexpr Range tasks{8, 2};
}
static_assert(node_fits({layer_norm::tasks}), "layer norm node slots");
namespace geglu {
constexpr Range tasks{8, 2};
}
static_assert(node_fits({geglu::tasks}), "GEGLU node slots");
namespace gated_add {
constexpr Range tasks{8, 2};
}
static_assert(node_fits({gated_add::tasks}), "gated add node slots");
namespace transpose {
constexpr Range tasks{8, 2};
}
static_assert(node_fits({transpose::tasks}), "transpose node slots");

// Matrix-vector product: the activation after it (1: sigmoid).
namespace matvec {
constexpr Range mode{8, 1};
}
static_assert(node_fits({matvec::mode}), "matrix-vector node slots");

// Mean of every plane: no parameters.

// Layer norm over channels: eps as float bits, then the mode (1: root mean square, 2: SiLU after,
// 4: the weight is a per-item scale, applied as scale + 1). (The row layer norm keeps eps in its
// userdata.)
namespace channel_norm {
constexpr Range eps{8, 1}, mode{9, 1};
}
static_assert(node_fits({channel_norm::eps, channel_norm::mode}), "channel norm node slots");

// Snake and alias-free snake activations: eps as float bits, then 1 for log-scale parameters.
namespace snake {
constexpr Range eps{8, 1}, mode{9, 1};
}
static_assert(node_fits({snake::eps, snake::mode}), "snake node slots");

// Overlap-add of a transposed 1-D convolution: kernel, stride, padding.
namespace col2im {
constexpr Range geometry{8, 3};
}
static_assert(node_fits({col2im::geometry}), "col2im node slots");

// Rope application: the task counters, then the pairing (1: interleaved pairs, 0: split halves).
namespace rope_apply {
constexpr Range tasks{8, 2}, mode{10, 1};
}
static_assert(node_fits({rope_apply::tasks, rope_apply::mode}), "rope application node slots");

// ConvRot quantiser: its group size, then the task counters.
namespace int8_quantize {
constexpr Range group{8, 1}, tasks{9, 2};
}
static_assert(node_fits({int8_quantize::group, int8_quantize::tasks}), "int8 quantiser node slots");

// Int8 product: the weights' rotation group, I4 weights (1) or I8 (0), the task counters.
namespace int8_mul_mat {
constexpr Range group{8, 1}, i4{9, 1}, tasks{10, 2};
}
static_assert(node_fits({int8_mul_mat::group, int8_mul_mat::i4, int8_mul_mat::tasks}), "int8 product node slots");

// Concatenation: the dimension joined.
namespace concat {
constexpr Range dim{8, 1};
}
static_assert(node_fits({concat::dim}), "concatenation node slots");

// GELU, SITU and Mish keep nothing in op_params.

}  // namespace tavrin_slots
