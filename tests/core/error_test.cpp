/*
 * Checks how a failure's reason travels to the caller. The helpers return false so that a function
 * can fail in one statement, and the deepest reason wins over those added further out. The guarded
 * call turns an exception into false plus a log line made of the entry point's name and the
 * exception's text.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"

using tavrin::fail;
using tavrin::fail_if_empty;
using tavrin::run_guarded;

TEST(Error, ReasonsReachTheCallerOnce) {
    std::string error;
    EXPECT_FALSE(fail(&error, "truncated header"));
    EXPECT_EQ(error, "truncated header");
    EXPECT_FALSE(fail_if_empty(&error, "outer reason"));  // the deeper reason stays
    EXPECT_EQ(error, "truncated header");
    error.clear();
    EXPECT_FALSE(fail_if_empty(&error, "outer reason"));
    EXPECT_EQ(error, "outer reason");
    EXPECT_FALSE(fail(nullptr, "nobody asked"));  // a caller may pass no error text
}

TEST(Error, GuardedEntryPointsTurnExceptionsIntoLoggedFailures) {
    tavrin_test::LogCapture log;
    std::string error;
    EXPECT_TRUE(run_guarded(
        "load", [] { return true; }, &error));
    // Returning false is an ordinary failure: it is passed on without a log line or an error text.
    EXPECT_FALSE(run_guarded(
        "load", [] { return false; }, &error));
    EXPECT_TRUE(log.records.empty());
    EXPECT_TRUE(error.empty());

    EXPECT_FALSE(run_guarded(
        "load", []() -> bool { throw std::invalid_argument("Tensor shapes must match"); }, &error));
    EXPECT_EQ(error, "Tensor shapes must match");
    // Without an error string the reason still reaches the log.
    EXPECT_FALSE(run_guarded("decode", []() -> bool { throw std::range_error("invalid UTF-8 lead byte"); }));
    EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR),
              (std::vector<std::string>{"load: Tensor shapes must match", "decode: invalid UTF-8 lead byte"}));
}
