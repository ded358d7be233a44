// The outcome of the last call into the engine on each thread (tavrin_last_status and
// tavrin_last_error of the C interface). The C entries set it when they return; the reason comes
// from the call's OutcomeCapture (core/base/log.h): the refusal it marked, else the first error logged.
#pragma once

#include <string>

#include "core/base/log.h"
#include "tavrin.h"

namespace tavrin {

// Records the outcome of the call ending on the calling thread; a success has no message.
void set_last_outcome(tavrin_status_t status, const std::string& message);

// Records a call watched by `capture`: success when `ok`; else the refusal the capture marked, or
// `failure` with the first error logged (or `fallback` when none was).
void set_last_outcome(const OutcomeCapture& capture, bool ok, tavrin_status_t failure, const char* fallback);

}  // namespace tavrin
