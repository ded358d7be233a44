/*
 * Checks what reaches the receiver of a log message. The tests log through tavrin_log_printf,
 * LOG_ERROR or the ggml callback, then compare level and text with the records in the fixture's
 * log_ member. The last test covers tavrin_format on its own, without looking at any record.
 */
#include "core/base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"

namespace {
// Captures the log records of one test.
class LogTest : public testing::Test {
protected:
    tavrin_test::LogCapture log_;
};
}  // namespace

TEST_F(LogTest, CoreRecordCarriesLocation) {
    // The trailing newlines and carriage return are stripped before the location is appended, so
    // the record ends in exactly one newline.
    tavrin_log_printf(TAVRIN_LOG_WARN, "src/core/util", 12, "abc\n\r\n");
    tavrin_log_printf(TAVRIN_LOG_INFO, "C:\\x\\y.cpp", 3, "%d", 5);
    // A forward slash wins over a backslash when both occur: a/b\c.cpp is cut after the slash and
    // keeps b\c.cpp, while C:\x\y.cpp above has no slash and is cut at its last backslash.
    tavrin_log_printf(TAVRIN_LOG_INFO, "a/b\\c.cpp", 4, "x");
    tavrin_log_printf(TAVRIN_LOG_INFO, "plain", 1, "%s", "");
    ASSERT_EQ(log_.records.size(), 4u);
    EXPECT_EQ(log_.records[0].level, TAVRIN_LOG_WARN);
    EXPECT_EQ(log_.records[0].text, "abc --- util:12\n");
    EXPECT_EQ(log_.records[1].text, "5 --- y.cpp:3\n");
    EXPECT_EQ(log_.records[2].text, "x --- b\\c.cpp:4\n");
    EXPECT_EQ(log_.records[3].text, " --- plain:1\n");

    const std::string longer(300, 'q');
    LOG_ERROR("%s", longer.c_str());
    // The location follows the message, so just the first 300 characters are compared.
    EXPECT_EQ(log_.records.back().text.substr(0, 300), longer);
    EXPECT_EQ(log_.records.back().level, TAVRIN_LOG_ERROR);
}

TEST_F(LogTest, GgmlMessagesAreMapped) {
    const std::vector<std::pair<ggml_log_level, tavrin_log_level_t>> cases = {
        {GGML_LOG_LEVEL_DEBUG, TAVRIN_LOG_VERBOSE}, {GGML_LOG_LEVEL_NONE, TAVRIN_LOG_VERBOSE},
        {GGML_LOG_LEVEL_CONT, TAVRIN_LOG_VERBOSE},  {GGML_LOG_LEVEL_INFO, TAVRIN_LOG_INFO},
        {GGML_LOG_LEVEL_WARN, TAVRIN_LOG_WARN},     {GGML_LOG_LEVEL_ERROR, TAVRIN_LOG_ERROR},
    };
    for (const auto& [in, out] : cases) {
        // Clearing lets the size check count one record per mapped level.
        log_.clear();
        tavrin_ggml_log_callback(in, "alloc failed\n", nullptr);
        ASSERT_EQ(log_.records.size(), 1u);
        EXPECT_EQ(log_.records[0].text, "ggml: alloc failed\n");
        EXPECT_EQ(log_.records[0].level, out);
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
    EXPECT_TRUE(log_.records.empty());
}

TEST_F(LogTest, FormatLongAndShort) {
    EXPECT_EQ(tavrin_format("%d-%s", 7, "x"), "7-x");
    const std::string big(1000, 'z');
    EXPECT_EQ(tavrin_format("%s!", big.c_str()), big + "!");
}
