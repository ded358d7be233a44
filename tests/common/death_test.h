// Death tests that work in every test program of this project.
//
// gtest matches a death message with POSIX regcomp/regexec, and Oniguruma (linked into the core
// library) exports its own regcomp, so a regular expression can pair one library's compile with
// the other's match and hang. Match with contains_text() instead. Death tests re-run the program
// (other threads, such as loopback RPC servers, make forking unsafe) and skip ggml's debugger
// backtrace, which would attach gdb to the dying child.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

inline void prepare_death_test() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("GGML_NO_BACKTRACE", "1", 1);
}

class ContainsTextMatcher : public testing::MatcherInterface<const std::string&> {
public:
    explicit ContainsTextMatcher(std::string text) : text_(std::move(text)) {}
    bool MatchAndExplain(const std::string& s, testing::MatchResultListener*) const override {
        return s.find(text_) != std::string::npos;
    }
    void DescribeTo(std::ostream* os) const override { *os << "contains \"" << text_ << "\""; }

private:
    std::string text_;
};

// A death-test matcher: the child's standard error contains `text`.
inline testing::Matcher<const std::string&> contains_text(std::string text) {
    return testing::MakeMatcher(new ContainsTextMatcher(std::move(text)));
}
