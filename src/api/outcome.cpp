/*
 * Keeps one status and message per thread, written through the two set_last_outcome overloads and
 * read back by tavrin_last_status and tavrin_last_error, so calls on different threads do not
 * overwrite each other's result.
 */
#include "api/outcome.h"

namespace {

struct LastOutcome {
    tavrin_status_t status = TAVRIN_STATUS_OK;
    std::string message;
};

thread_local LastOutcome t_last;

const char* const kStatusNames[TAVRIN_STATUS_COUNT] = {
    "ok", "invalid_request", "unsupported_size", "unsupported_mode", "missing_component", "busy", "failed", "cancelled",
};

}  // namespace

namespace tavrin {

void set_last_outcome(tavrin_status_t status, const std::string& message) {
    t_last.status = status;
    if (status == TAVRIN_STATUS_OK) {
        // A message passed along with success is dropped, so tavrin_last_error then gives an empty
        // string.
        t_last.message.clear();
    } else {
        t_last.message = message;
    }
}

void set_last_outcome(const OutcomeCapture& capture, bool ok, tavrin_status_t failure, const char* fallback) {
    if (ok) {
        set_last_outcome(TAVRIN_STATUS_OK, std::string());
        return;
    }
    const tavrin_status_t status = capture.refusal() != TAVRIN_STATUS_OK ? capture.refusal() : failure;
    const std::string& reason = capture.reason();
    set_last_outcome(status, reason.empty() && fallback != nullptr ? std::string(fallback) : reason);
}

}  // namespace tavrin

extern "C" {

const char* tavrin_status_name(tavrin_status_t status) {
    const int value = static_cast<int>(status);
    return value >= 0 && value < TAVRIN_STATUS_COUNT ? kStatusNames[value] : "NONE";
}

// A range test, so it depends on the refusal statuses staying contiguous in the enumeration.
bool tavrin_status_is_refusal(tavrin_status_t status) {
    return status >= TAVRIN_STATUS_INVALID_REQUEST && status <= TAVRIN_STATUS_BUSY;
}

tavrin_status_t tavrin_last_status(void) {
    return t_last.status;
}

const char* tavrin_last_error(void) {
    // The pointer refers to this thread's stored string, so a later outcome on the thread can
    // invalidate it.
    return t_last.message.c_str();
}

}  // extern "C"
