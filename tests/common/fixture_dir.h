// Where the committed fixtures live. Force-included into every test source: the path is compiled
// into one small file (fixture_dir.cpp) only, so the other test objects do not depend on where the
// checkout is and the compiler cache shares them between checkouts.
#pragma once

namespace test {
const char* fixture_dir();
}

#define TAVRIN_FIXTURE_DIR (::test::fixture_dir())
