#!/usr/bin/env bash
# Only the version detector and the trait table may decide by version number: everything else reads
# the version's row (model_version_traits.h). This check fails on any `switch` over a version, any
# comparison with a VERSION_ constant, and any comparison of a version variable with a number
# (the range tests of a second per-version table), anywhere under src/, examples/ and include/ but
# the detector and the table. Comments are not searched.
#
# Usage: check_version_tests.sh                 checks the tree
#        check_version_tests.sh FILE...         checks these files (all of them, none exempt)
#        check_version_tests.sh --self-test     each line of the violations fixture must be found,
#                                               no line of the allowed one
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# One pattern per form. A version variable in a switch is `version`, `*_version` or `v` (through `.` or
# `->`); in a number comparison only a name ending in `version` counts (`v` is too common a name).
var='(\b\w*version|\bv)'
named='\b\w*version'
patterns=(
  '\bcase\s+VERSION_\w+'                                                         # a switch over versions
  "\bswitch\s*\(\s*(static_cast<int>\(\s*)?((\w+)(\.|->))*${var}\s*\)"            # switch (version)
  '([=!]=|[<>]=?)\s*(\(\s*int\s*\)\s*|static_cast<int>\(\s*)?VERSION_\w+'          # x == VERSION_X, x < VERSION_X
  '\bVERSION_\w+\s*\)?\s*([=!]=|[<>]=?)'                                          # VERSION_X == x
  "${named}\s*\)?\s*([=!]=|[<>]=?)\s*-?[0-9]"                                      # version >= 20
  "[0-9]\s*([=!]=|[<>]=?)\s*(\(\s*int\s*\)\s*|static_cast<int>\(\s*)?${named}\b" # 20 <= version
)
pattern="$(IFS='|'; echo "${patterns[*]}")"

# Prints file:line: code for every finding in the given files, comments removed.
scan() {
  awk '{ line = $0; sub(/\/\/.*/, "", line); print FILENAME ":" FNR ": " line }' "$@" | grep -P "^[^:]+:[0-9]+: .*(${pattern})" || true
}

if [ "${1:-}" = "--self-test" ]; then
  fixtures="$root/tests/fixtures/version_check"
  expected="$(grep -cvP '^\s*(//.*)?$' "$fixtures/violations.txt")"
  found="$(scan "$fixtures/violations.txt" | wc -l)"
  allowed="$(scan "$fixtures/allowed.txt")"
  if [ "$found" != "$expected" ] || [ -n "$allowed" ]; then
    echo "[version check] self-test: found $found of the $expected violations; allowed forms reported:"
    echo "${allowed:-  none}"
    scan "$fixtures/violations.txt" | sed 's/^/  found: /'
    exit 1
  fi
  echo "[version check] self-test: all $expected forms found, no allowed form reported"
  exit 0
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  cd "$root"
  mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'examples/*.cpp' 'examples/*.h' 'include/*.h' |
    grep -vE '(^|/)model_version/|model_version(_traits)?\.h$|model_version_detect\.cpp$')
fi
findings="$(scan "${files[@]}")"
if [ -n "$findings" ]; then
  echo "[version check] per-version decisions outside the detector and the trait table (read the row instead):"
  echo "$findings"
  exit 1
fi
echo "[version check] ${#files[@]} files: no version tests outside the detector and the trait table"
