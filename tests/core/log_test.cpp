#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct Record {
    tavrin_log_level_t level;
    std::string text;
};
std::vector<Record> g_records;
void capture(tavrin_log_level_t level, const char* text, void*) {
    g_records.push_back({level, text});
}

struct Progress {
    int step, steps;
    float time;
};
std::vector<Progress> g_progress;
void capture_progress(int step, int steps, float time, void*) {
    g_progress.push_back({step, steps, time});
}
void ignore_preview(int, int, tavrin_image_t*, bool, void*) {}

// Installs the capturing log callback for one test and removes every hook afterwards.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        g_records.clear();
        g_progress.clear();
        tavrin_set_log_callback(capture, nullptr);
    }
    void TearDown() override {
        tavrin_set_log_callback(nullptr, nullptr);
        tavrin_set_progress_callback(nullptr, nullptr);
        tavrin_set_preview_callback(nullptr, PREVIEW_NONE, 1, true, false, nullptr);
    }
};

std::string bar_line(int step, int steps, const std::string& suffix, char fill, bool arrow) {
    testing::internal::CaptureStdout();
    print_progress_bar(step, steps, suffix, fill, arrow);
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST_F(LogTest, CoreRecordCarriesLocation) {
    tavrin_log_printf(TAVRIN_LOG_WARN, "src/core/util", 12, "abc\n\r\n");
    tavrin_log_printf(TAVRIN_LOG_INFO, "C:\\x\\y.cpp", 3, "%d", 5);
    tavrin_log_printf(TAVRIN_LOG_INFO, "a/b\\c.cpp", 4, "x");
    tavrin_log_printf(TAVRIN_LOG_INFO, "plain", 1, "%s", "");
    ASSERT_EQ(g_records.size(), 4u);
    EXPECT_EQ(g_records[0].level, TAVRIN_LOG_WARN);
    EXPECT_EQ(g_records[0].text, "abc --- util:12\n");
    EXPECT_EQ(g_records[1].text, "5 --- y.cpp:3\n");
    EXPECT_EQ(g_records[2].text, "x --- b\\c.cpp:4\n");
    EXPECT_EQ(g_records[3].text, " --- plain:1\n");

    const std::string longer(300, 'q');
    LOG_ERROR("%s", longer.c_str());
    EXPECT_EQ(g_records.back().text.substr(0, 300), longer);
    EXPECT_EQ(g_records.back().level, TAVRIN_LOG_ERROR);
}

TEST_F(LogTest, GgmlMessagesAreMapped) {
    const std::vector<std::pair<ggml_log_level, tavrin_log_level_t>> cases = {
        {GGML_LOG_LEVEL_DEBUG, TAVRIN_LOG_VERBOSE}, {GGML_LOG_LEVEL_NONE, TAVRIN_LOG_VERBOSE},
        {GGML_LOG_LEVEL_CONT, TAVRIN_LOG_VERBOSE},  {GGML_LOG_LEVEL_INFO, TAVRIN_LOG_INFO},
        {GGML_LOG_LEVEL_WARN, TAVRIN_LOG_WARN},     {GGML_LOG_LEVEL_ERROR, TAVRIN_LOG_ERROR},
    };
    for (const auto& [in, out] : cases) {
        g_records.clear();
        tavrin_ggml_log_callback(in, "alloc failed\n", nullptr);
        ASSERT_EQ(g_records.size(), 1u);
        EXPECT_EQ(g_records[0].text, "ggml: alloc failed\n");
        EXPECT_EQ(g_records[0].level, out);
    }
}

TEST_F(LogTest, NothingWithoutCallback) {
    tavrin_set_log_callback(nullptr, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LOG_ERROR("dropped");
    tavrin_ggml_log_callback(GGML_LOG_LEVEL_ERROR, "dropped", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(g_records.empty());
}

TEST_F(LogTest, FormatLongAndShort) {
    EXPECT_EQ(tavrin_format("%d-%s", 7, "x"), "7-x");
    const std::string big(1000, 'z');
    EXPECT_EQ(tavrin_format("%s!", big.c_str()), big + "!");
}

TEST_F(LogTest, ProgressBarFormat) {
    testing::internal::CaptureStdout();
    pretty_progress(0, 20, 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    pretty_progress(1, 100, 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r  |>" + std::string(49, ' ') + "| 1/100 - 2.00it/s\033[K");

    EXPECT_EQ(bar_line(1, 100, "1.00s/it", '=', true), "\r  |>" + std::string(49, ' ') + "| 1/100 - 1.00s/it\033[K");
    testing::internal::CaptureStdout();
    pretty_progress(1, 2, 1.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("1.00s/it"), std::string::npos);
    testing::internal::CaptureStdout();
    pretty_progress(1, 2, 0.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("0.00s/it"), std::string::npos);

    EXPECT_EQ(bar_line(99, 100, "s", '=', true), "\r  |" + std::string(50, '=') + "| 99/100 - s\033[K");
    EXPECT_EQ(bar_line(100, 100, "s", '=', true), "\r  |" + std::string(50, '=') + "| 100/100 - s\033[K\n");
    EXPECT_EQ(bar_line(3, 0, "s", '=', true), "\r  |>" + std::string(49, ' ') + "| 3/0 - s\033[K");
}

TEST_F(LogTest, BytesProgress) {
    testing::internal::CaptureStdout();
    pretty_bytes_progress(1, 100, 1073741824ull, 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r  |#" + std::string(49, ' ') + "| 1/100 - 1.00GB/s\033[K");
    testing::internal::CaptureStdout();
    pretty_bytes_progress(2, 100, 123, 0.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("0.00MB/s"), std::string::npos);
    testing::internal::CaptureStdout();
    pretty_bytes_progress(2, 100, 3 * 1048576ull, 2.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("1.50MB/s"), std::string::npos);

    tavrin_set_progress_callback(capture_progress, nullptr);
    pretty_bytes_progress(4, 10, 100, 2.0f);
    ASSERT_EQ(g_progress.size(), 1u);
    EXPECT_EQ(g_progress[0].time, 2.0f / (4.0f + 1e-6f));
    pretty_progress(0, 5, 0.25f);  // the callback gets step 0 too
    EXPECT_EQ(g_progress.size(), 2u);
}

TEST_F(LogTest, PreviewSettingsAndPasses) {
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

    tavrin_begin_preview_pass(7);
    tavrin_begin_preview_pass(9);
    EXPECT_EQ(tavrin_get_preview_info().pass_count, 2);
    EXPECT_EQ(tavrin_get_preview_info().pass_id, 9);
    tavrin_set_preview_callback(ignore_preview, PREVIEW_PROJ, 5, true, false, nullptr);
    EXPECT_EQ(tavrin_get_preview_info().pass_count, 0);
}
