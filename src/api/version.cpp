/*
 * Gives C callers the build's version and commit strings, each "unknown" unless its macro is
 * defined.
 */
#include "tavrin.h"

#ifndef TAVRIN_VERSION_TEXT
#define TAVRIN_VERSION_TEXT "unknown"
#endif
#ifndef TAVRIN_COMMIT_TEXT
#define TAVRIN_COMMIT_TEXT "unknown"
#endif

extern "C" const char* tavrin_version(void) {
    return TAVRIN_VERSION_TEXT;
}

extern "C" const char* tavrin_commit(void) {
    return TAVRIN_COMMIT_TEXT;
}
