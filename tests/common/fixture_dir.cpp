/*
 * Returns the fixture folder's path, fixed when this file is compiled.
 */
#include "common/fixture_dir.h"

namespace test {
const char* fixture_dir() {
    return TAVRIN_FIXTURE_PATH;
}
}  // namespace test
