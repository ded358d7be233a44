// Collects the log records of a scope through the process-wide log callback.
#pragma once

#include <string>
#include <vector>

#include "tavrin.h"

namespace test {

class LogCapture {
public:
    LogCapture() { tavrin_set_log_callback(&LogCapture::callback, this); }
    ~LogCapture() { tavrin_set_log_callback(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // True when some record at `level` contains `fragment`.
    bool has(tavrin_log_level_t level, const std::string& fragment) const {
        for (const auto& [l, text] : records_) {
            if (l == level && text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The error records, joined by newlines.
    std::string errors() const {
        std::string all;
        for (const auto& [level, text] : records_) {
            if (level == TAVRIN_LOG_ERROR) {
                all += text;
            }
        }
        return all;
    }

private:
    static void callback(tavrin_log_level_t level, const char* text, void* data) {
        static_cast<LogCapture*>(data)->records_.emplace_back(level, text);
    }
    std::vector<std::pair<tavrin_log_level_t, std::string>> records_;
};

}  // namespace test
