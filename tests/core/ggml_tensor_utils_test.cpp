/*
 * Checks the tensor helpers on small tensors whose expected values can be worked out by hand:
 * arithmetic, joining, random filling, printing, comparing and iterating. Most inputs are ramps
 * that count up from a start value, so an element's value also tells its position. Stdout and the
 * log are captured where a helper reports its result as text.
 */
#include "core/tensor/ggml_tensor_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ggml_context.h"
#include "common/log_capture.h"

using tavrin_test::f32_ramp_tensor;
using tavrin_test::LogCapture;
using tavrin_test::make_ggml_context;

TEST(GgmlTensorUtils, ArithmeticAndConcat) {
    auto ctx = make_ggml_context();
    ggml_context* c = ctx.get();
    ggml_tensor* a = f32_ramp_tensor(c, {2, 3});
    ggml_tensor* b = f32_ramp_tensor(c, {2, 5}, 100.0f);
    // Joining along dimension 1 gives 3 + 5 = 8 rows of 2. The six values of a come first, so b
    // starts at index 6 and its last value, 109, lands at 15.
    ggml_tensor* cat = ggml_ext_tensor_concat(c, a, b, 1);
    EXPECT_EQ(cat->ne[0], 2);
    EXPECT_EQ(cat->ne[1], 8);
    const float* d = static_cast<float*>(cat->data);
    EXPECT_EQ(d[5], 5.0f);
    EXPECT_EQ(d[6], 100.0f);
    EXPECT_EQ(d[15], 109.0f);

    ggml_tensor* x = f32_ramp_tensor(c, {4});  // 0 1 2 3
    EXPECT_FLOAT_EQ(ggml_ext_tensor_mean(x), 1.5f);
    ggml_ext_tensor_add_inplace(x, f32_ramp_tensor(c, {4}, 1.0f));  // 1 3 5 7
    ggml_ext_tensor_scale_inplace(x, 0.5f);                         // 0.5 1.5 2.5 3.5
    ggml_ext_tensor_clamp_inplace(x, 1.0f, 3.0f);                   // 1 1.5 2.5 3
    // Maps v to 2v - 1, so 1.5 becomes 2; the next call undoes it with (v + 1) / 2.
    scale_to_minus1_1(x);                                           // 1 2 4 5
    scale_from_minus1_1(x);                                         // 1 1.5 2.5 3
    const float* xv = static_cast<float*>(x->data);
    EXPECT_EQ(std::vector<float>(xv, xv + 4), (std::vector<float>{1, 1.5f, 2.5f, 3}));

    ggml_tensor* v = vector_to_ggml_tensor(c, {1, 2, 3});
    EXPECT_EQ(v->ne[0], 3);
    ggml_tensor* vi = vector_to_ggml_tensor_i32(c, {4, 5});
    EXPECT_EQ(vi->type, GGML_TYPE_I32);
    EXPECT_EQ(static_cast<int*>(vi->data)[1], 5);
    // The seven are a, b, cat, x, the ramp added to x, v and vi, so the in-place helpers put no
    // tensors of their own into the context.
    EXPECT_EQ(ggml_ext_count_tensors(c), 7);
}

TEST(GgmlTensorUtils, RandomFillConvertsToTheTensorType) {
    auto ctx = make_ggml_context();
    ggml_context* c = ctx.get();
    // A predictable generator: four draws give -2.25, -0.75, 0.75 and 2.25, which are exact in F32
    // and F16 and allow comparison without a tolerance.
    class Fixed : public RNG {
    public:
        void manual_seed(uint64_t) override {}
        std::vector<float> randn(uint32_t n) override {
            std::vector<float> v(n);
            for (uint32_t i = 0; i < n; ++i)
                v[i] = 1.5f * static_cast<float>(i) - 2.25f;
            return v;
        }
        std::shared_ptr<RNG> clone() const override { return std::make_shared<Fixed>(); }
    };
    auto rng = std::make_shared<Fixed>();
    ggml_tensor* f = ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
    ggml_ext_im_set_randn_f32(f, rng);
    EXPECT_EQ(static_cast<float*>(f->data)[3], 2.25f);
    ggml_tensor* h = ggml_new_tensor_1d(c, GGML_TYPE_F16, 4);
    ggml_ext_im_set_randn_f32(h, rng);
    EXPECT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(h->data)[0]), -2.25f);
    ggml_tensor* i8 = ggml_new_tensor_1d(c, GGML_TYPE_I8, 4);
    ggml_ext_im_set_randn_f32(i8, rng);
    // Conversion to an integer type drops the fraction: 2.25 is stored as 2.
    EXPECT_EQ(static_cast<int8_t*>(i8->data)[3], 2);
}

TEST(GgmlTensorUtils, PrintAndDiff) {
    auto ctx = make_ggml_context();
    ggml_context* c = ctx.get();
    ggml_tensor* t = f32_ramp_tensor(c, {7});
    testing::internal::CaptureStdout();
    print_ggml_tensor(t, false, "x");
    const std::string out = testing::internal::GetCapturedStdout();
    // The first and last three indices of the 7: index 3 is skipped.
    EXPECT_EQ(out.rfind("x (f32): shape(7, 1, 1, 1)\n", 0), 0u) << out;
    EXPECT_NE(out.find("  [0, 0, 0, 2] = 2.000000\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[0, 0, 0, 3]"), std::string::npos) << out;
    EXPECT_NE(out.find("  [0, 0, 0, 6] = 6.000000\n"), std::string::npos) << out;

    // Differences above the gap are logged at warn level, one line each.
    LogCapture log;
    ggml_tensor* u = f32_ramp_tensor(c, {7});
    static_cast<float*>(u->data)[4] += 0.5f;
    // This difference of about 0.05 stays under the gap of 0.1 and must not be logged, unlike the
    // 0.5 at index 4.
    static_cast<float*>(u->data)[5] += 0.05f;
    ggml_ext_tensor_diff(t, u, 0.1f);
    EXPECT_EQ(log.messages(TAVRIN_LOG_WARN), (std::vector<std::string>{"[0, 0, 0, 4] 4.000000 4.500000"}));

    int64_t visited = 0;
    ggml_ext_tensor_iter(f32_ramp_tensor(c, {2, 3, 2}), [&](ggml_tensor*, int64_t i0, int64_t i1, int64_t i2, int64_t) {
        // With extents 2, 3 and 2 the flat position is i0 + 2 * i1 + 6 * i2; the last visit, (1,
        // 2, 1), gives 1 + 4 + 6 = 11.
        EXPECT_EQ(i0 + 2 * i1 + 6 * i2, visited);  // i0 innermost
        ++visited;
    });
    EXPECT_EQ(visited, 12);
}
