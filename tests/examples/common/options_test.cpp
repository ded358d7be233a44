/*
 * Checks the table-driven command line parser and its usage printer. A group lists options by
 * kind, each with its names, a description and a pointer to the variable it fills; parse_options
 * walks the arguments, looks them up in the groups and writes through those pointers. The tests
 * compare the return value, the error output and the filled variables, including what is left
 * behind when a parse fails. The remaining tests check how descriptions are wrapped and aligned in
 * the printed help.
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// A record with one field per option kind.
struct Sample {
    std::string text;
    std::string list;
    int number = 0;
    float ratio = 0.0f;
    bool flag = false;
    bool on_by_default = true;
    int manual_calls = 0;

    // The options point into this object, so it must outlive each use of the group and must not
    // move in the meantime.
    ArgOptions group() {
        ArgOptions g;
        // The fourth item controls repeats. With 0 a later value replaces the earlier one; with
        // ',' it is appended, so "a" and "b" become "a,b".
        g.string_options = {{"-m", "--model", "model", 0, &text}, {"", "--backend", "rules", ',', &list}};
        g.int_options = {{"-t", "--threads", "threads", &number}};
        g.float_options = {{"", "--ratio", "ratio", &ratio}};
        // The fourth item is the value stored when the flag is seen, which is how --no-thing turns
        // a true default into false.
        g.bool_options = {{"", "--mmap", "mmap", true, &flag}, {"", "--no-thing", "off", false, &on_by_default}};
        Sample* self = this;
        g.manual_options = {
            {"", "--twice", "consumes two", ManualFunction::make_function([self](int argc, const char**, int index) {
                 ++self->manual_calls;
                 return index + 2 < argc ? 2 : -1;
             })},
            {"-h", "--help", "help", [](int, const char**, int, bool& reported) {
                 reported = true;
                 return -1;
             }}};
        return g;
    }
};

}  // namespace

TEST(ParseOptions, ValuesAndFailures) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string message;  // part of the error output; empty: none
        std::string text, list;
        int number;
        float ratio;
        bool flag;
    };
    // Numbers may have trailing text, so "8x" gives 8, but "x8" fails. 0x1p-2 is a hexadecimal
    // float, 1 / 4 = 0.25. 99999999999 does not fit an int and 1e99 does not fit a float, so both
    // fail and leave the target at 0. In the "--mmap yes" row the flag stays true although the
    // parse fails: values stored before an error are not undone.
    const Case cases[] = {
        {{}, true, "", "", "", 0, 0, false},
        {{"-m", "a.gguf", "--model", "b.gguf"}, true, "", "b.gguf", "", 0, 0, false},
        {{"--backend", "a", "--backend", "b"}, true, "", "", "a,b", 0, 0, false},
        {{"--threads", "8x"}, true, "", "", "", 8, 0, false},
        {{"-t", "-1"}, true, "", "", "", -1, 0, false},
        {{"--ratio", "0x1p-2"}, true, "", "", "", 0, 0.25f, false},
        {{"--mmap"}, true, "", "", "", 0, 0, true},
        {{"--threads"}, false, "error: invalid parameter for argument \"--threads\": \"\"", "", "", 0, 0, false},
        {{"--threads", "x8"},
         false,
         "error: invalid parameter for argument \"--threads\": \"x8\"",
         "",
         "",
         0,
         0,
         false},
        {{"--threads", "99999999999"}, false, "invalid parameter for argument \"--threads\"", "", "", 0, 0, false},
        {{"--ratio", "1e99"}, false, "invalid parameter for argument \"--ratio\": \"1e99\"", "", "", 0, 0, false},
        {{"--mmap", "yes"}, false, "error: unknown argument: yes", "", "", 0, 0, true},
        {{"--steps=20"}, false, "error: unknown argument: --steps=20", "", "", 0, 0, false},
        {{"-mt"}, false, "error: unknown argument: -mt", "", "", 0, 0, false},
        {{"--twice", "a"}, false, "invalid parameter for argument \"--twice\": \"--twice\"", "", "", 0, 0, false},
    };
    for (const Case& c : cases) {
        // Each row gets a new record, so defaults are back in place and nothing carries over from
        // the row before.
        Sample s;
        Args args(c.args);
        OutputCapture capture;
        const bool ok = parse_options(args.argc(), args.argv(), {s.group()});
        const std::string err = capture.err();
        EXPECT_EQ(ok, c.ok) << c.args.size() << " " << err;
        if (c.message.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_TRUE(contains(err, c.message)) << err;
        }
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.list, c.list);
        EXPECT_EQ(s.number, c.number);
        EXPECT_FLOAT_EQ(s.ratio, c.ratio);
        EXPECT_EQ(s.flag, c.flag);
    }
}

TEST(ParseOptions, ManualHandlersGroupsAndReportedFailures) {
    Sample s;
    // The handler's return value of 2 must skip "a" and "b"; otherwise they would be rejected as
    // unknown arguments.
    Args args({"--twice", "a", "b", "--no-thing", "-m", "x"});
    EXPECT_TRUE(parse_options(args.argc(), args.argv(), {s.group()}));
    EXPECT_EQ(s.manual_calls, 1);
    EXPECT_FALSE(s.on_by_default);
    EXPECT_EQ(s.text, "x");

    // A handler that sets `reported` ends the parse without a message.
    Args help({"-m", "y", "--help", "-m", "z"});
    OutputCapture capture;
    EXPECT_FALSE(parse_options(help.argc(), help.argv(), {s.group()}));
    EXPECT_EQ(capture.all(), "");
    // The option before --help took effect and the one after it was never reached.
    EXPECT_EQ(s.text, "y");

    // The first group that knows a name handles it.
    Sample first;
    Sample second;
    Args both({"-m", "shared"});
    EXPECT_TRUE(parse_options(both.argc(), both.argv(), {first.group(), second.group()}));
    EXPECT_EQ(first.text, "shared");
    EXPECT_EQ(second.text, "");
}

TEST(ParseOptions, LogOptions) {
    ArgOptions group;
    tavrin_log_level_t level = TAVRIN_LOG_INFO;
    // The group keeps writing to level in the later parses, so the variable has to live as long as
    // the group.
    add_log_options(group, level);
    Args verbose({"-v"});
    EXPECT_TRUE(parse_options(verbose.argc(), verbose.argv(), {group}));
    EXPECT_EQ(level, TAVRIN_LOG_VERBOSE);
    Args named({"--log-level", "error"});
    EXPECT_TRUE(parse_options(named.argc(), named.argv(), {group}));
    EXPECT_EQ(level, TAVRIN_LOG_ERROR);

    // Two messages are expected: the handler explains the bad level, then the parser adds its
    // general one. That one repeats the option name instead of "loud", as for --twice above. The
    // level from the previous parse stays.
    Args bad({"--log-level", "loud"});
    OutputCapture capture;
    EXPECT_FALSE(parse_options(bad.argc(), bad.argv(), {group}));
    const std::string err = capture.err();
    EXPECT_TRUE(contains(err, "invalid log level loud, must be one of [debug, verbose, info, warn, error]")) << err;
    EXPECT_TRUE(contains(err, "invalid parameter for argument \"--log-level\": \"--log-level\"")) << err;
    EXPECT_EQ(level, TAVRIN_LOG_ERROR);
}

TEST(ArgOptionsUsage, WrapText) {
    struct Case {
        std::string text;
        size_t width, indent;
        std::string wrapped;
    };
    // The width counts text only, and the indent is added after each line break, so the first line
    // has none. Runs of blanks shrink to one space, while line breaks are kept, even at the end.
    // "aaa bbb" is exactly 7 wide and still fits. A word longer than the width starts on a new
    // line and is cut into pieces.
    const Case cases[] = {
        {"", 10, 2, ""},
        {"a\nb", 10, 4, "a\n    b"},
        {"  one   two\tthree  ", 20, 1, "one two three"},
        {"aaa bbb ccc", 7, 2, "aaa bbb\n  ccc"},
        {"abcdefghij", 4, 1, "abcd\n efgh\n ij"},
        {"xx abcdefgh", 4, 0, "xx\nabcd\nefgh"},
        {"end\n", 10, 2, "end\n  "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ArgOptions::wrap_text(c.text, c.width, c.indent), c.wrapped) << c.text;
    }
    // A 200-character word at width 84 is cut into 84, 84 and 32.
    const std::string wrapped = ArgOptions::wrap_text(std::string(200, 'w'), 84, 36);
    const std::string indent = "\n" + std::string(36, ' ');
    EXPECT_EQ(wrapped, std::string(84, 'w') + indent + std::string(84, 'w') + indent + std::string(32, 'w'));
}

TEST(ArgOptionsUsage, RowsAlignDescriptions) {
    std::string s;
    int n = 0;
    bool b = false;
    ArgOptions group;
    group.string_options = {{"-m", "--model", "path to the model", 0, &s}};
    group.int_options = {{"", "--threads", "threads", &n}};
    // A single word of 150 characters has no place to break, so it is cut at the 94 column limit,
    // leaving 56 for the second line.
    group.bool_options = {{"", "--mmap", std::string(150, 'd'), true, &b}};
    // Only one stdout capture may be active at a time, so each must be read back before the next
    // one starts.
    testing::internal::CaptureStdout();
    group.print();
    const std::string out = testing::internal::GetCapturedStdout();
    // The longest left text is "-m, --model <string>" (20): descriptions start in column 26 and
    // wrap at 114 - 20 = 94 characters.
    const std::string expected =
        "  -m, --model <string>    path to the model\n"
        "  --threads <int>         threads\n"
        "  --mmap                  " +
        std::string(94, 'd') + "\n" + std::string(26, ' ') + std::string(56, 'd') + "\n";
    EXPECT_EQ(out, expected);

    testing::internal::CaptureStdout();
    // A group without options prints nothing at all, not even an empty line.
    ArgOptions().print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
