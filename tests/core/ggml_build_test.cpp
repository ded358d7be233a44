// Checks of how ggml is built for this system.
#include <gtest/gtest.h>

#include <string>

#include "common/ggml_context.h"
#include "ggml-tavrin-types.h"
#include "ggml.h"

TEST(GgmlBuild, LongTensorNamesKeep159Characters) {
    // Checked at compile time, so a build with another name limit stops here.
    static_assert(GGML_MAX_NAME == 160, "weight names need 160-byte name storage");
    ggml_context_ptr ctx = tavrin_test::make_ggml_context();
    ASSERT_NE(ctx, nullptr);
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    // 200 characters overrun the storage on purpose: the first 159 are kept and the last of the
    // 160 bytes holds the terminator.
    const std::string name(200, 'n');
    ggml_set_name(t, name.c_str());
    EXPECT_EQ(std::string(ggml_get_name(t)), name.substr(0, 159));
}

TEST(GgmlBuild, OwnTypesFollowGgmlTable) {
    // Pins the length of the type table, so a ggml with another number of types fails here.
    EXPECT_EQ(GGML_TYPE_COUNT, 42);
    EXPECT_FALSE(tavrin_ggml_is_own_type(GGML_TYPE_Q1_0));
    EXPECT_TRUE(tavrin_ggml_is_own_type(GGML_TYPE_I4));
    EXPECT_FALSE(tavrin_ggml_is_own_type(TAVRIN_GGML_TYPE_NONE));
    EXPECT_STREQ(tavrin_ggml_type_name(GGML_TYPE_I4), "i4");
    EXPECT_STREQ(tavrin_ggml_type_name(GGML_TYPE_F16), "f16");
    EXPECT_STREQ(tavrin_ggml_type_name(TAVRIN_GGML_TYPE_NONE), "NONE");
}
