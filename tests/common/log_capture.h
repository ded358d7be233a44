// Collects the log records of a scope through the process-wide log callback. Captures nest: while
// one is alive every record reaches it and every capture made before it, and its destructor puts the
// previous capture back (or no callback at all). A capture that lives for the whole program (made
// once, for example in a test environment) therefore sees every record; mark() and the `from`
// arguments look at the records of one step only. instance() is such a capture, made on first use.
// A capture may also pass every record on to another log callback (`echo`), for example to show
// warnings on the test's output.
#pragma once

#include <algorithm>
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

    explicit LogCapture(tavrin_log_cb_t echo = nullptr, void* echo_data = nullptr)
        : previous_(innermost()), echo_(echo), echo_data_(echo_data) {
        innermost() = this;
        tavrin_set_log_callback(&LogCapture::callback, this);
    }
    ~LogCapture() {
        innermost() = previous_;
        tavrin_set_log_callback(previous_ != nullptr ? &LogCapture::callback : nullptr, previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The capture that lives for the whole program (made on first use; a test environment makes it
    // at start-up so that it sees every record).
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }

    // The message of a record: its text without the location (" --- <file>:<line>") and line break.
    static std::string message(const std::string& text) {
        const size_t at = text.rfind(" --- ");
        std::string m = at == std::string::npos ? text : text.substr(0, at);
        while (!m.empty() && m.back() == '\n') {
            m.pop_back();
        }
        return m;
    }

    // The number of records so far: the `from` of the records still to come.
    size_t mark() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records.size();
    }
    // The records from position `from` on, oldest first.
    std::vector<Record> since(size_t from) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<Record>(records.begin() + static_cast<std::ptrdiff_t>(std::min(from, records.size())),
                                   records.end());
    }

    // True when a record at `level` (from position `from` on) has exactly this message.
    bool has(tavrin_log_level_t level, const std::string& wanted, size_t from = 0) const {
        for (const Record& r : since(from)) {
            if (r.level == level && message(r.text) == wanted) {
                return true;
            }
        }
        return false;
    }
    // True when a record at `level` (from position `from` on) contains `fragment`.
    bool has_fragment(tavrin_log_level_t level, const std::string& fragment, size_t from = 0) const {
        for (const Record& r : since(from)) {
            if (r.level == level && r.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // True when a record at any level contains `fragment`.
    bool has_fragment(const std::string& fragment) const {
        for (const Record& r : since(0)) {
            if (r.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The texts of the records from position `from` on, joined in order.
    std::string text(size_t from = 0) const {
        std::string all;
        for (const Record& r : since(from)) {
            all += r.text;
        }
        return all;
    }
    // Every record as "<level> <text>", for a failure message.
    std::string dump() const {
        std::string all;
        for (const Record& r : since(0)) {
            all += std::to_string(static_cast<int>(r.level)) + " " + r.text;
        }
        return all;
    }
    // The messages at `level`, oldest first.
    std::vector<std::string> messages(tavrin_log_level_t level) const {
        std::vector<std::string> out;
        for (const Record& r : since(0)) {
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
    static LogCapture*& innermost() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    // Readers, pool workers and ggml log from other threads than the test's.
    static void callback(tavrin_log_level_t level, const char* text, void* data) {
        for (auto* c = static_cast<LogCapture*>(data); c != nullptr; c = c->previous_) {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->records.push_back({level, text != nullptr ? text : ""});
            if (c->echo_ != nullptr) {
                c->echo_(level, text, c->echo_data_);
            }
        }
    }

    LogCapture* const previous_;
    const tavrin_log_cb_t echo_;
    void* const echo_data_;
    mutable std::mutex mutex_;
};

}  // namespace tavrin_test
