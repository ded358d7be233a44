/*
 * Checks the exact console text of the progress bars and what a progress callback receives
 * instead. The console checks need the callback to be unset, which the fixture does before each
 * test. The callback check then installs capture_progress and reads its calls from g_progress.
 */
#include "core/base/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct Progress {
    int step, steps;
    float time;
};
// Global because the callback is a plain function and cannot capture a vector; SetUp empties it
// for each test.
std::vector<Progress> g_progress;
void capture_progress(int step, int steps, float time, void*) {
    g_progress.push_back({step, steps, time});
}

// Starts each test without a progress callback (the console bar) and removes the one it installs.
class ProgressTest : public testing::Test {
protected:
    void SetUp() override {
        g_progress.clear();
        tavrin_set_progress_callback(nullptr, nullptr);
    }
    void TearDown() override { tavrin_set_progress_callback(nullptr, nullptr); }
};

std::string bar_line(int step, int steps, const std::string& suffix, char fill, bool arrow) {
    testing::internal::CaptureStdout();
    print_progress_bar(step, steps, suffix, fill, arrow);
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST_F(ProgressTest, ProgressBarFormat) {
    testing::internal::CaptureStdout();
    // Step 0 prints nothing on the console, although a callback does receive it.
    pretty_progress(0, 20, 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    // Half a second per step is shown as 2.00it/s. One step of 100 fills half a cell of the
    // 50-cell bar, so just the arrow is drawn.
    pretty_progress(1, 100, 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r  |>" + std::string(49, ' ') + "| 1/100 - 2.00it/s\033[K");

    EXPECT_EQ(bar_line(1, 100, "1.00s/it", '=', true), "\r  |>" + std::string(49, ' ') + "| 1/100 - 1.00s/it\033[K");
    testing::internal::CaptureStdout();
    // At one second per step the unit is already seconds per iteration.
    pretty_progress(1, 2, 1.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("1.00s/it"), std::string::npos);
    testing::internal::CaptureStdout();
    // A time of zero must not be inverted into a rate.
    pretty_progress(1, 2, 0.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("0.00s/it"), std::string::npos);

    // At 99 of 100 the bar already looks full and has no arrow, but the newline comes with the
    // final step.
    EXPECT_EQ(bar_line(99, 100, "s", '=', true), "\r  |" + std::string(50, '=') + "| 99/100 - s\033[K");
    EXPECT_EQ(bar_line(100, 100, "s", '=', true), "\r  |" + std::string(50, '=') + "| 100/100 - s\033[K\n");
    // Zero total steps must not divide by zero; the bar is drawn as at its start.
    EXPECT_EQ(bar_line(3, 0, "s", '=', true), "\r  |>" + std::string(49, ' ') + "| 3/0 - s\033[K");
}

TEST_F(ProgressTest, BytesProgress) {
    testing::internal::CaptureStdout();
    pretty_bytes_progress(1, 100, 1073741824ull, 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r  |#" + std::string(49, ' ') + "| 1/100 - 1.00GB/s\033[K");
    testing::internal::CaptureStdout();
    pretty_bytes_progress(2, 100, 123, 0.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("0.00MB/s"), std::string::npos);
    testing::internal::CaptureStdout();
    // 3 MiB in 2 seconds is 1.50MB/s.
    pretty_bytes_progress(2, 100, 3 * 1048576ull, 2.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("1.50MB/s"), std::string::npos);

    tavrin_set_progress_callback(capture_progress, nullptr);
    pretty_bytes_progress(4, 10, 100, 2.0f);
    ASSERT_EQ(g_progress.size(), 1u);
    // The callback gets seconds per step, about 0.5 here. The comparison is exact, so the small
    // term in the divisor has to match too.
    EXPECT_EQ(g_progress[0].time, 2.0f / (4.0f + 1e-6f));
    pretty_progress(0, 5, 0.25f);  // the callback gets step 0 too
    EXPECT_EQ(g_progress.size(), 2u);
}
