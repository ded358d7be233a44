#!/usr/bin/env bash
# Builds the weight-name conversion concurrency test under ThreadSanitizer in build/tsan and runs
# it: several threads make the first conversion calls at once, racing on the one-time building of
# every name table. ggml stays unsanitized. Run by hand; CI does not run it.
# Usage: scripts/tsan_check.sh [extra cmake args...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build/tsan"
ggml_dir="$(bash "$root/scripts/setup_ggml.sh")"
jobs="${TAVRIN_JOBS:-4}"

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE=thread \
  -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_GGML_SOURCE_DIR="$ggml_dir" "$@" >/dev/null
cmake --build "$dir" -j "$jobs" --target test_name_conversion_concurrency

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
test_bin="$dir/bin/test_name_conversion_concurrency"
# Kernels with high mmap randomisation break TSan's memory layout; run without ASLR there.
if "$test_bin" --gtest_list_tests >/dev/null 2>&1; then
  "$test_bin"
else
  setarch "$(uname -m)" -R "$test_bin"
fi
echo "tsan_check: no data race reported"
