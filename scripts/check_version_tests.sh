#!/usr/bin/env bash
# Only the version detector and the trait table may decide by version number: everything else reads
# the version's row (model_version_traits.h). This check fails on any `switch` over a version, any
# comparison with a VERSION_ constant, and any comparison of a version variable with a number
# (the range tests of a second per-version table), anywhere under src/, examples/ and include/ but
# the detector and the table. Comments are not searched.
#
# A family decides only through its row or inside its own runner, so the check also fails on the
# family tests that bypass the row: a comparison or `case` of a ModelFamily or CoreFamily value or of
# a row's core family key or name (the registry looks builders up by key, nobody compares it), a
# test of a runner's description string (get_desc() compared, handed to a predicate, or a model-type
# name such as "Wan2.1-I2V-14B" compared), a dynamic_cast to a family class (a class derived from
# DiffusionModelRunner, Conditioner, VAE or Denoiser, found in src/, but the interfaces and the
# shared denoisers), and a second per-version table (an array sized by VERSION_COUNT, rows filled or
# listed by VERSION_ constants).
#
# A family's per-call record belongs to its runner, which fills it in its prepare_call: the engine
# (src/pipeline/, src/runtime/, src/api/, examples/) never names one (a struct `<Name>Extra`
# declared under src/model/diffusion/ or src/conditioning/).
#
# Usage: check_version_tests.sh                 checks the tree
#        check_version_tests.sh FILE...         checks these files (all of them, none exempt)
#        check_version_tests.sh --self-test     each line of the violations fixtures must be found,
#                                               no line of the allowed ones (the record fixtures
#                                               are read as engine files)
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

# Family tests that bypass the row.
family_enum='(ModelFamily|CoreFamily)::\w+'
model_type_name='"[A-Za-z]+[0-9][0-9.x]*-[^"]*"'
patterns+=(
  "([=!]=)\s*${family_enum}"                                                     # x == ModelFamily::sdxl
  "${family_enum}\s*\)?\s*([=!]=)"                                               # ModelFamily::sdxl == x
  "\bcase\s+${family_enum}"                                                     # a switch over families
  '\.family\s*[=!]=|[=!]=\s*[\w.>()-]*\.family\b'                                  # row.family == other.family
  '\.core\.(key|name)\s*\)?\s*([=!]=|\.(compare|starts_with)\b)|([=!]=)\s*[\w.>()<:-]*\.core\.(key|name)\b' # row.core.key == "wan"
  '\bstr(n)?cmp\s*\([^;]*\.core\.(key|name)\b'                                       # strcmp(row.core.key, "wan")
  'get_desc\(\)\s*([=!]=|\.(compare|find|rfind|starts_with|ends_with)\b)'          # get_desc() == "..."
  '([=!]=)\s*[\w.>()-]*get_desc\(\)'                                              # "..." == x->get_desc()
  '\b(?!c_str\b)\w+\(\s*[\w.>()-]*get_desc\(\)\s*\)'                              # a predicate on a description
  "([=!]=)\s*${model_type_name}|${model_type_name}\s*([=!]=)"                  # type == "Wan2.1-I2V-14B"
  '\[\s*VERSION_COUNT\s*(\+\s*1\s*)?\]'                                           # Rows rows[VERSION_COUNT]
  '\b(std::)?array<[^;]*\bVERSION_COUNT\b'                                          # std::array<Row, VERSION_COUNT>
  '\b(size_t|int|unsigned)\s+\w+\s*=\s*(static_cast<\w+>\(\s*)?VERSION_COUNT\b'       # kVersions = VERSION_COUNT
  '\{\s*VERSION_(?!COUNT\b)\w+\s*,'                                                 # {VERSION_FLUX, ...} entries
  '\b(row|rows|set|set_row|add_row|entry)\s*\(\s*VERSION_(?!COUNT\b)\w+'               # row(VERSION_FLUX, ...)
)

# The family classes: every class derived from the component interfaces, but the interfaces and
# the implementations all families share.
family_classes() {
  grep -rhoP '\b(?:class|struct)\s+\w+(?:\s+final)?\s*:\s*(?:virtual\s+)?(?:public\s+)?[\w:]+' \
    "$root/src" --include='*.h' --include='*.cpp' |
    sed -E 's/^(class|struct)[[:space:]]+([[:alnum:]_]+)([[:space:]]+final)?[[:space:]]*:[[:space:]]*(virtual[[:space:]]+)?(public[[:space:]]+)?([[:alnum:]_]+::)*([[:alnum:]_]+)$/\2 \7/' |
    awk -v roots='DiffusionModelRunner Conditioner VAE Denoiser' \
        -v shared='CompVisDenoiser CompVisVDenoiser EDMVDenoiser DiscreteFlowDenoiser ShiftedTimestepDenoiser FakeVAE TextEncoderConditioner' '
      { parent[$1] = $2 }
      END {
        n = split(roots, r, " "); for (i = 1; i <= n; i++) { family[r[i]] = 1; skip[r[i]] = 1 }
        n = split(shared, r, " "); for (i = 1; i <= n; i++) skip[r[i]] = 1
        do { changed = 0; for (c in parent) if (!(c in family) && (parent[c] in family)) { family[c] = 1; changed = 1 } } while (changed)
        for (c in family) if (!(c in skip)) print c
      }' | sort
}
classes="$(family_classes | paste -sd'|')"
if [ -n "$classes" ]; then
  patterns+=("\bdynamic(_pointer)?_cast<\s*(const\s+)?(\w+::)*(${classes})\b")  # dynamic_cast<UNetModelRunner*>
fi
pattern="$(IFS='|'; echo "${patterns[*]}")"

# The family records, and the engine files that must not name them.
records="$(grep -rhoP '^\s*struct\s+\K\w+Extra(?=\s*\{)' "$root/src/model/diffusion" "$root/src/conditioning" \
  --include='*.h' | sort -u | paste -sd'|')"
record_pattern="\b(${records:-NoFamilyRecord})\b"
engine_file='^(src/(pipeline|runtime|api)/|examples/)'

# Prints file:line: code for every finding in the given files, comments removed.
scan() {
  awk '{ line = $0; sub(/\/\/.*/, "", line); print FILENAME ":" FNR ": " line }' "$@" | grep -P "^[^:]+:[0-9]+: .*(${pattern})" || true
}

# The same for the family records in engine files.
scan_records() {
  [ $# -gt 0 ] || return 0
  awk '{ line = $0; sub(/\/\/.*/, "", line); print FILENAME ":" FNR ": " line }' "$@" |
    grep -P "^[^:]+:[0-9]+: .*${record_pattern}" || true
}

if [ "${1:-}" = "--self-test" ]; then
  fixtures="$root/tests/fixtures/version_check"
  status=0
  for kind in version family record; do
    prefix=""
    scanner=scan
    [ "$kind" = family ] && prefix="family_"
    [ "$kind" = record ] && prefix="record_" && scanner=scan_records
    expected="$(grep -cvP '^\s*(//.*)?$' "$fixtures/${prefix}violations.txt")"
    found="$($scanner "$fixtures/${prefix}violations.txt" | wc -l)"
    allowed="$($scanner "$fixtures/${prefix}allowed.txt")"
    if [ "$found" != "$expected" ] || [ -n "$allowed" ]; then
      echo "[version check] self-test ($kind tests): found $found of the $expected violations; allowed forms reported:"
      echo "${allowed:-  none}"
      $scanner "$fixtures/${prefix}violations.txt" | sed 's/^/  found: /'
      status=1
    else
      echo "[version check] self-test ($kind tests): all $expected forms found, no allowed form reported"
    fi
  done
  exit $status
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  cd "$root"
  mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'examples/*.cpp' 'examples/*.h' 'include/*.h' |
    grep -vE '(^|/)model_version/|model_version(_traits)?\.h$|model_version_detect\.cpp$')
fi
engine_files=()
for f in "${files[@]}"; do
  rel="${f#"$root"/}"
  if [[ "$rel" =~ $engine_file ]]; then
    engine_files+=("$f")
  fi
done
findings="$(
  scan "${files[@]}"
  scan_records "${engine_files[@]}"
)"
if [ -n "$findings" ]; then
  echo "[version check] per-version or per-family decisions outside the detector and the trait table (read the row"
  echo "instead), or family records named by the engine (the runner's prepare_call fills them):"
  echo "$findings"
  exit 1
fi
echo "[version check] ${#files[@]} files: no version or family tests outside the detector and the trait table"
