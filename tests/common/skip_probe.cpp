// The probe of scripts/check_skips.py --self-test: one case that reports itself skipped when its
// input is missing, and one that returns early instead and so passes without checking anything,
// the fault the check exists to find. Built beside the tests, never registered as one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

std::filesystem::path input() {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / "probe/input.bin";
}

TEST(SkipProbe, SkipsWithoutInputs) {
    if (!std::filesystem::exists(input())) {
        GTEST_SKIP() << "no " << input();
    }
    EXPECT_GT(std::filesystem::file_size(input()), 0u);
}

TEST(SkipProbe, PassesWithoutInputs) {
    if (!std::filesystem::exists(input())) {
        return;
    }
    EXPECT_GT(std::filesystem::file_size(input()), 0u);
}

}  // namespace
