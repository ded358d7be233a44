// Collects the log records of a scope through the process-wide log callback.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tavrin.h"

namespace tavrin_test {

class LogCapture {
public:
    struct Record {
        tavrin_log_level_t level;
        std::string text;  // the whole record: "<message> --- <file>:<line>\n" or "ggml: <message>\n"
    };

    LogCapture() { tavrin_set_log_callback(&LogCapture::callback, this); }
    ~LogCapture() { tavrin_set_log_callback(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The message of a record: its text without the location (" --- <file>:<line>") and line break.
    static std::string message(const std::string& text) {
        const size_t at = text.rfind(" --- ");
        std::string m = at == std::string::npos ? text : text.substr(0, at);
        while (!m.empty() && m.back() == '\n') {
            m.pop_back();
        }
        return m;
    }

    // True when a record at `level` has exactly this message.
    bool has(tavrin_log_level_t level, const std::string& wanted) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Record& r : records) {
            if (r.level == level && message(r.text) == wanted) {
                return true;
            }
        }
        return false;
    }
    // True when a record at `level` contains `fragment`.
    bool has_fragment(tavrin_log_level_t level, const std::string& fragment) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Record& r : records) {
            if (r.level == level && r.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The messages at `level`, oldest first.
    std::vector<std::string> messages(tavrin_log_level_t level) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const Record& r : records) {
            if (r.level == level) {
                out.push_back(message(r.text));
            }
        }
        return out;
    }
    size_t count(tavrin_log_level_t level) const { return messages(level).size(); }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records.clear();
    }

    // Every record, oldest first. Read it directly only once the threads that log are done.
    std::vector<Record> records;

private:
    // Readers, pool workers and ggml log from other threads than the test's.
    static void callback(tavrin_log_level_t level, const char* text, void* data) {
        auto* self = static_cast<LogCapture*>(data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->records.push_back({level, text != nullptr ? text : ""});
    }
    mutable std::mutex mutex_;
};

}  // namespace tavrin_test
