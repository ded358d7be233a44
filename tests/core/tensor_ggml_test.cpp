// Host tensors into graph inputs and ggml tensors back into host tensors.
#include <gtest/gtest.h>

#include "core/tensor/tensor_ggml.h"
#include "runner_test_util.h"

namespace {

TEST(TensorGgml, InputExtentsFoldAFifthDimensionIntoTheFourth) {
    ggml_init_params p = {};
    // The budget covers tensor headers alone, because no_alloc keeps element data out of the
    // context. Sixteen headers leave room beyond the four tensors the loop creates.
    p.mem_size = 16 * ggml_tensor_overhead();
    p.no_alloc = true;
    ggml_context_ptr ctx(ggml_init(p));
    struct Case {
        tavrin::Shape shape;
        int n_dims;
        // Extents run from the fastest-varying dimension outwards, and unused trailing ones are 1.
        // The five-dimensional case folds 5 * 6 into 30.
        std::array<int64_t, 4> ne;
    };
    const Case cases[] = {
        {{7}, 1, {7, 1, 1, 1}},
        {{2, 3}, 2, {2, 3, 1, 1}},
        {{2, 3, 4, 5}, 4, {2, 3, 4, 5}},
        {{2, 3, 4, 5, 6}, 4, {2, 3, 4, 30}},
    };
    for (const Case& c : cases) {
        ggml_tensor* t = tavrin::new_ggml_tensor_for_shape(ctx.get(), GGML_TYPE_F32, c.shape);
        EXPECT_EQ(ggml_n_dims(t), c.n_dims) << tavrin::shape_to_string(c.shape);
        EXPECT_EQ((std::array<int64_t, 4>{t->ne[0], t->ne[1], t->ne[2], t->ne[3]}), c.ne);
    }
    prepare_death_test();
    // Folding stops at five dimensions, so a sixth aborts even when every extent is 1.
    EXPECT_DEATH(tavrin::new_ggml_tensor_for_shape(ctx.get(), GGML_TYPE_F32, {1, 1, 1, 1, 1, 1}),
                 contains_text("GGML_ASSERT"));
}

TEST(TensorGgml, ReadsStridedDeviceTensorsInLogicalOrder) {
    ggml_backend_ptr rpc = rpc_backend(0);
    ggml_init_params p = {};
    p.mem_size = 16 * ggml_tensor_overhead();
    p.no_alloc = true;
    ggml_context_ptr ctx(ggml_init(p));
    ggml_tensor* t = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 2, 3, 2);
    // Allocation must follow the creation of t, since it places the tensors the context holds at
    // that moment.
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), rpc.get()));
    std::vector<float> v(12);
    for (int i = 0; i < 12; ++i) {
        // Each value equals its flat index i0 + 2 * i1 + 6 * i2, so the expected lists below read
        // as element positions.
        v[i] = static_cast<float>(i);
    }
    ggml_backend_tensor_set(t, v.data(), 0, sizeof(float) * v.size());

    const tavrin::Tensor<float> whole = tavrin::tensor_from_ggml(t);
    EXPECT_EQ(whole.shape(), (tavrin::Shape{2, 3, 2}));
    EXPECT_EQ(whole.values(), v);
    // permuted [3, 2, 2]: element (i0, i1, i2) is t(i1, i0, i2)
    const tavrin::Tensor<float> swapped = tavrin::tensor_from_ggml(ggml_permute(ctx.get(), t, 1, 0, 2, 3));
    EXPECT_EQ(swapped.shape(), (tavrin::Shape{3, 2, 2}));
    // The first output axis walks t's second dimension, stride 2, giving 0, 2, 4, then 1, 3, 5.
    // The next slice repeats this from 6.
    EXPECT_EQ(swapped.values(), (std::vector<float>{0, 2, 4, 1, 3, 5, 6, 8, 10, 7, 9, 11}));
    // a trailing extent of 1 is dropped
    const tavrin::Tensor<float> row = tavrin::tensor_from_ggml(ggml_view_2d(ctx.get(), t, 2, 1, t->nb[1], t->nb[1]));
    EXPECT_EQ(row.shape(), (tavrin::Shape{2}));
    EXPECT_EQ(row.values(), (std::vector<float>{2, 3}));
    // A null tensor converts to an empty one instead of aborting.
    EXPECT_TRUE(tavrin::tensor_from_ggml(nullptr).empty());
    prepare_death_test();
    EXPECT_DEATH(tavrin::tensor_from_ggml(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 2)),
                 contains_text("ggml tensor type does not match tavrin::Tensor type"));
}

}  // namespace
