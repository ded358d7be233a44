#!/usr/bin/env bash
# Checks that the project's C and C++ files follow .clang-format (Debian's clang-format 14).
# Prints the files that differ and fails; `clang-format -i <file>` fixes one.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
else
  mapfile -t files < <(find ggml include src tests bench fuzz -name '*.c' -o -name '*.cpp' -o -name '*.h' 2>/dev/null)
fi
bad=()
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "[format] not formatted with .clang-format ($(clang-format --version)):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "[format] ${#files[@]} files follow .clang-format"
