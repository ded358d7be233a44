/*
 * Checks the console logger in three steps: how log_print filters, tags, colours and routes a
 * finished message, how example_log_printf formats one and adds its source location, and how level
 * names and file names are converted. Output is read through OutputCapture objects that live for
 * one case or block. The global log_level decides what example_log_printf lets through, so the
 * test that changes it must put it back.
 */
#include "common/log_printer.h"

#include <gtest/gtest.h>

#include "test_support.h"

TEST(LogPrinter, TagsStreamsColoursAndLevels) {
    struct Case {
        int level;
        int min_level;
        bool color;
        std::string out;
        std::string err;
    };
    // A message is dropped when its level is below the minimum, and an equal level passes. Errors
    // go to stderr and the other printed levels to stdout. Level 7 is above the minimum but has no
    // name, so it prints with the tag [?]; -1 is below it and prints nothing.
    const Case cases[] = {
        {TAVRIN_LOG_DEBUG, TAVRIN_LOG_INFO, false, "", ""},
        {TAVRIN_LOG_DEBUG, TAVRIN_LOG_DEBUG, false, "[D] m\n", ""},
        {TAVRIN_LOG_VERBOSE, TAVRIN_LOG_DEBUG, true, "\033[37;1m[V]\033[0m m\n", ""},
        {TAVRIN_LOG_INFO, TAVRIN_LOG_INFO, true, "\033[34;1m[I]\033[0m m\n", ""},
        {TAVRIN_LOG_WARN, TAVRIN_LOG_INFO, false, "[W] m\n", ""},
        {TAVRIN_LOG_WARN, TAVRIN_LOG_ERROR, false, "", ""},
        {TAVRIN_LOG_ERROR, TAVRIN_LOG_INFO, true, "", "\033[31;1m[E]\033[0m m\n"},
        {7, TAVRIN_LOG_INFO, true, "\033[33;1m[?]\033[0m m\n", ""},
        {-1, TAVRIN_LOG_INFO, false, "", ""},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps the output of one case out of the next.
        OutputCapture capture;
        log_print(static_cast<tavrin_log_level_t>(c.level), "m\n", static_cast<tavrin_log_level_t>(c.min_level),
                  c.color);
        EXPECT_EQ(capture.out(), c.out) << c.level;
        EXPECT_EQ(capture.err(), c.err) << c.level;
    }
    OutputCapture capture;
    // The level would pass the filter, so the silence comes from the null text alone.
    log_print(TAVRIN_LOG_ERROR, nullptr, TAVRIN_LOG_DEBUG, false);
    EXPECT_EQ(capture.all(), "");
}

TEST(LogPrinter, FormatsStripsAndLocates) {
    {
        OutputCapture capture;
        // All trailing line breaks, both \n and \r, are removed before the location is added,
        // which leaves one line with a single newline at its end.
        example_log_printf(TAVRIN_LOG_WARN, "examples/common/common.cpp", 42, "value %d\n\r\n", 7);
        EXPECT_EQ(capture.out(), "[W] value 7 --- common.cpp:42\n");
    }
    {
        // Messages are cut at 4096 bytes before the location is added.
        OutputCapture capture;
        const std::string long_text(5000, 'x');
        example_log_printf(TAVRIN_LOG_ERROR, "a\\b.cpp", 1, "%s", long_text.c_str());
        EXPECT_EQ(capture.err(), "[E] " + std::string(4096, 'x') + " --- b.cpp:1\n");
    }
    {
        OutputCapture capture;
        // The level is shared by the whole program, so the old value is saved and restored for
        // later tests.
        const tavrin_log_level_t saved = log_level;
        log_level = TAVRIN_LOG_INFO;
        example_log_printf(TAVRIN_LOG_DEBUG, "f", 1, "hidden");
        log_level = saved;
        EXPECT_EQ(capture.all(), "");
    }
}

TEST(LogPrinter, LevelNamesAndBaseNames) {
    const std::pair<const char*, int> names[] = {{"debug", 0}, {"verbose", 1}, {"info", 2}, {"warn", 3}, {"error", 4}};
    for (const auto& [name, value] : names) {
        // Starting from ERROR shows that the first four names really write the output; for "error"
        // only the return value tells.
        tavrin_log_level_t level = TAVRIN_LOG_ERROR;
        EXPECT_TRUE(parse_log_level(name, level));
        EXPECT_EQ(level, value);
        EXPECT_STREQ(log_level_name(level), name);
    }
    // Names must match exactly, including case and spaces, and a failed parse leaves the caller's
    // level as it was.
    for (const char* bad : {"Info", " info", "info ", "", "warning"}) {
        tavrin_log_level_t level = TAVRIN_LOG_WARN;
        EXPECT_FALSE(parse_log_level(bad, level)) << bad;
        EXPECT_EQ(level, TAVRIN_LOG_WARN);
    }
    EXPECT_STREQ(log_level_name(static_cast<tavrin_log_level_t>(9)), "unknown");

    // A slash takes precedence: "a/b\c.txt" is cut after the slash and keeps its backslash.
    // Backslashes separate only when the path has no slash. A path ending in a slash gives an
    // empty name.
    const std::pair<const char*, const char*> paths[] = {
        {"a/b\\c.txt", "b\\c.txt"}, {"C:\\x\\y.png", "y.png"}, {"plain", "plain"}, {"dir/", ""}, {"", ""}};
    for (const auto& [path, base] : paths) {
        EXPECT_EQ(path_basename(path), base) << path;
    }
}
