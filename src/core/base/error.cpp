/*
 * Logs first, then replaces whatever reason *error held; a null error only logs.
 */
#include "core/base/error.h"

#include "core/base/log.h"

namespace tavrin {

bool report_failure(const char* what, const std::string& reason, std::string* error) {
    LOG_ERROR("%s: %s", what, reason.c_str());
    set_error(error, reason);
    return false;
}

}  // namespace tavrin
