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
  # The reasons: each skipped test once more, verbose, and the line GoogleTest prints after "Skipped".
  for name in "${skipped[@]}"; do
    pattern="^$(printf '%s' "$name" | sed 's/[][\.*^$()+?{}|]/\\&/g')\$"
    reason="$(cd "$build" && ctest -R "$pattern" -V 2>/dev/null |
      awk '/: Skipped$/ { getline; sub(/^[0-9]+: /, ""); print; exit }')"
    echo "[tests]   skipped: $name${reason:+ ($reason)}"
  done
fi
exit "$rc"
