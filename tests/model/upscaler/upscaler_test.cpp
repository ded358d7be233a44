#include <gtest/gtest.h>

#include "upscaler.h"

TEST(Upscaler, Placeholder) {
    EXPECT_EQ(get_upscaler_model_scale(nullptr), 0);
}
