/*
 * Checks that preview settings read back as set and that passes are counted while a callback is
 * installed. The settings persist between calls, so the order of the steps matters and the test
 * removes its callback at the end.
 */
#include <gtest/gtest.h>

#include "tavrin.h"

namespace {
void ignore_preview(int, int, tavrin_image_t*, bool, void*) {}
}  // namespace

TEST(Preview, SettingsAndPasses) {
    // No callback is installed yet, so this pass is not counted.
    tavrin_begin_preview_pass(3);
    EXPECT_EQ(tavrin_get_preview_info().pass_count, 0);

    tavrin_set_preview_callback(ignore_preview, PREVIEW_TAE, 0, false, true, nullptr);
    EXPECT_EQ(tavrin_get_preview_interval(), 1);  // 0 would divide by zero in the sampler
    EXPECT_EQ(tavrin_get_preview_mode(), PREVIEW_TAE);
    EXPECT_FALSE(tavrin_should_preview_denoised());
    EXPECT_TRUE(tavrin_should_preview_noisy());
    tavrin_set_preview_callback(ignore_preview, PREVIEW_TAE, -4, false, true, nullptr);
    EXPECT_EQ(tavrin_get_preview_interval(), 1);
    tavrin_set_preview_callback(ignore_preview, PREVIEW_PROJ, 5, true, false, nullptr);
    EXPECT_EQ(tavrin_get_preview_interval(), 5);

    // Two passes give a count of 2 and the latest id, 9; setting the callback again returns the
    // count to 0.
    tavrin_begin_preview_pass(7);
    tavrin_begin_preview_pass(9);
    EXPECT_EQ(tavrin_get_preview_info().pass_count, 2);
    EXPECT_EQ(tavrin_get_preview_info().pass_id, 9);
    tavrin_set_preview_callback(ignore_preview, PREVIEW_PROJ, 5, true, false, nullptr);
    EXPECT_EQ(tavrin_get_preview_info().pass_count, 0);
    tavrin_set_preview_callback(nullptr, PREVIEW_NONE, 1, true, false, nullptr);
}
