#!/usr/bin/env bash
# Runs ctest in a build folder and then says how many tests were skipped and which, with the
# reason each printed (GTEST_SKIP messages, exit code 77 of the script tests). Exits with ctest's
# status. Usage: scripts/run_ctest.sh <build dir> [ctest arguments...]
set -uo pipefail

build="$1"; shift
log="$build/ctest-output.log"
(cd "$build" && ctest --output-on-failure "$@") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}

# ctest lists the tests that did not run at the end; skipped ones carry "(Skipped)".
mapfile -t skipped < <(grep -E '^\s+[0-9]+ - .* \(Skipped\)$' "$log" | sed -E 's/^\s+[0-9]+ - (.*) \(Skipped\)$/\1/')
echo "[tests] ${#skipped[@]} skipped"
if [ ${#skipped[@]} -gt 0 ]; then
  # The reasons: the lines GoogleTest prints after "Skipped", from the last run's log.
  last="$build/Testing/Temporary/LastTest.log"
  for name in "${skipped[@]}"; do
    reason=""
    if [ -f "$last" ]; then
      reason="$(awk -v n="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Test: " { cur = substr($0, index($0, ": ") + 2) }
        cur == n && /Skipped$/ { getline; sub(/^[^:]*:[0-9]+: /, ""); print; exit }' "$last")"
    fi
    echo "[tests]   skipped: $name${reason:+ ($reason)}"
  done
fi
exit "$rc"
