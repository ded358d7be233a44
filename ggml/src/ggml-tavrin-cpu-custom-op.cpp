// Checks the custom-op record the kernels mirror against ggml's own declaration, member by member:
// a ggml upgrade that moves a member fails to build here instead of misreading nodes. The one file
// of this library that reads ggml's private header.
#include "ggml-tavrin-cpu-custom-op.h"

#include <type_traits>

// ggml's private header defines static helpers this file does not call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "ggml-impl.h"
#pragma GCC diagnostic pop

static_assert(std::is_same_v<decltype(ggml_custom_op_params::fun), decltype(tavrin_custom_op_record::fun)>,
              "custom-op function type");
static_assert(std::is_same_v<decltype(ggml_custom_op_params::n_tasks), decltype(tavrin_custom_op_record::n_tasks)>,
              "custom-op task count type");
static_assert(std::is_same_v<decltype(ggml_custom_op_params::userdata), decltype(tavrin_custom_op_record::userdata)>,
              "custom-op userdata type");
static_assert(offsetof(ggml_custom_op_params, fun) == offsetof(tavrin_custom_op_record, fun), "custom-op function");
static_assert(offsetof(ggml_custom_op_params, n_tasks) == offsetof(tavrin_custom_op_record, n_tasks),
              "custom-op task count");
static_assert(offsetof(ggml_custom_op_params, userdata) == offsetof(tavrin_custom_op_record, userdata),
              "custom-op userdata");
static_assert(sizeof(ggml_custom_op_params) == sizeof(tavrin_custom_op_record), "custom-op record size");
static_assert(sizeof(ggml_custom_op_params) <= tavrin_slots::kFree * sizeof(int32_t), "custom-op record slots");
