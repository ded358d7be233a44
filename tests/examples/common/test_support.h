// Helpers shared by the front-end tests: the common temporary directory and a capture of what the
// log printer writes to standard output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log_printer.h"
#include "common/temp_dir.h"

using tavrin_test::TempDir;

// Captures both streams for the lifetime of the object, with the log level at debug.
class OutputCapture {
public:
    OutputCapture() : saved_level_(log_level) {
        log_level = TAVRIN_LOG_DEBUG;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~OutputCapture() {
        if (!taken_) {
            take();
        }
        log_level = saved_level_;
    }
    // Ends the capture; both streams' text.
    void take() {
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        taken_ = true;
    }
    const std::string& out() {
        if (!taken_) {
            take();
        }
        return out_;
    }
    const std::string& err() {
        if (!taken_) {
            take();
        }
        return err_;
    }
    std::string all() { return out() + err(); }

private:
    tavrin_log_level_t saved_level_;
    bool taken_ = false;
    std::string out_;
    std::string err_;
};

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// argv from a list of words, with a program name in front.
class Args {
public:
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        words_.insert(words_.begin(), "tavrin");
        for (const std::string& w : words_) {
            argv_.push_back(w.c_str());
        }
    }
    int argc() const { return static_cast<int>(argv_.size()); }
    const char** argv() { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<const char*> argv_;
};
