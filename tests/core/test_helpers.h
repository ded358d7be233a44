// Helpers shared by the core tests.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// Runs fn, expects std::invalid_argument whose text starts with `prefix`, returns the full text.
template <typename Fn>
std::string expect_invalid_argument(Fn&& fn, const std::string& prefix) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind(prefix, 0), 0u) << "message: " << what;
        return what;
    } catch (...) {
        ADD_FAILURE() << "wrong exception type";
        return {};
    }
    ADD_FAILURE() << "no exception, expected: " << prefix;
    return {};
}
