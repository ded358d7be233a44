/*
 * Checks that the ggml and host tensor forms of the timestep embedding hold exactly the floats of
 * the plain vector form, and how arange ends.
 */
#include "core/tensor/timestep_embedding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/ggml_context.h"

using tavrin_test::make_ggml_context;

TEST(TimestepEmbedding, TensorFormsAndArange) {
    auto ctx = make_ggml_context();
    ggml_context* c = ctx.get();
    const std::vector<float> ts = {0.0f, 10.0f};
    const auto ref = timestep_embedding(ts, 6, 10000, true, 1.0f);
    ggml_tensor* e = new_timestep_embedding(c, ts, 6);
    EXPECT_EQ(e->ne[0], 6);
    EXPECT_EQ(e->ne[1], 2);
    EXPECT_EQ(std::vector<float>(static_cast<float*>(e->data), static_cast<float*>(e->data) + 12), ref);
    ggml_tensor* e2 = ggml_new_tensor_2d(c, GGML_TYPE_F32, 6, 2);
    set_timestep_embedding(ts, e2, 6);
    // 48 bytes are 6 * 2 floats of 4 bytes each.
    EXPECT_EQ(std::memcmp(e->data, e2->data, 48), 0);
    tavrin::Tensor<float> host;
    set_timestep_embedding(ts, &host, 6);
    EXPECT_EQ(host.shape(), (tavrin::Shape{6, 2}));
    EXPECT_EQ(host.values(), ref);
    // A target that already has 12 elements keeps its shape, whereas the empty one above was given
    // {6, 2}.
    tavrin::Tensor<float> flat(tavrin::Shape{12});
    set_timestep_embedding(ts, &flat, 6);
    EXPECT_EQ(flat.shape(), (tavrin::Shape{12}));
    EXPECT_EQ(arange(0, 1, 0.25f), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
    EXPECT_TRUE(arange(0, 1, 0).size() == 1);  // a step that cannot advance ends the list
    // 1 + 1e-30f rounds back to 1 in float, so this step cannot advance either.
    EXPECT_EQ(arange(1, 1e30f, 1e-30f).size(), 1u);
    EXPECT_TRUE(arange(1, 0, 1).empty());
}
