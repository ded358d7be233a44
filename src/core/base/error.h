// Reporting failures at boundaries (docs/errors.md). Code that can fail on user input returns false,
// null or an empty result after saying why; readers and writers that hand the reason back to their
// caller take an optional `std::string* error` and fill it with these helpers. Exceptions stay inside
// parsers and host tensor code and are turned into a logged error and a false result by
// run_guarded at the entry points of a subsystem.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tavrin {

// Stores reason in *error when the caller asked for one.
inline void set_error(std::string* error, std::string reason) {
    if (error != nullptr) {
        *error = std::move(reason);
    }
}

// Stores reason (when asked) and returns false: `return fail(error, "truncated header");`.
inline bool fail(std::string* error, std::string reason) {
    set_error(error, std::move(reason));
    return false;
}

// As fail, but keeps a reason that a deeper call has already stored.
inline bool fail_if_empty(std::string* error, std::string reason) {
    if (error != nullptr && error->empty()) {
        *error = std::move(reason);
    }
    return false;
}

// Logs "<what>: <reason>" at error level and stores the reason in *error (when asked). Returns false.
bool report_failure(const char* what, const std::string& reason, std::string* error = nullptr);

// The entry point of a subsystem: runs body, which returns bool and may throw from a parser or from
// host tensor code. An exception becomes report_failure(what, its text, error) and a false result;
// nothing else is caught (a broken invariant stays fatal).
template <typename Body>
bool run_guarded(const char* what, Body&& body, std::string* error = nullptr) {
    try {
        return body();
    } catch (const std::exception& e) {
        return report_failure(what, e.what(), error);
    }
}

}  // namespace tavrin
